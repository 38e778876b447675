/*
 * Hands the command line to ruk::run(); if that returns, the exit status is 0.
 */
#include "core/startup.hpp"

int main(int argc, char** argv) { ruk::run(argc, argv); }
