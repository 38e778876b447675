#include "photos/photo_meta.hpp"
