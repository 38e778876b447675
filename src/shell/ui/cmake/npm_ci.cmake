# Installs the page's npm packages with `npm ci`, but only when package-lock.json
# differs from the one they were installed from. node_modules lives in the
# source folder and is shared by every build folder, so the check looks at a
# marker inside it; the build folder's stamp is rewritten only when the
# installed packages changed, so that the page is rebuilt only then.
#
#   cmake -DNPM=<npm> -DUI_DIR=<src/shell/ui> -DSTAMP=<build stamp> -P npm_ci.cmake

file(SHA256 "${UI_DIR}/package-lock.json" wanted)
set(marker "${UI_DIR}/node_modules/.ruk-lock-sha256")
set(installed "")
if(EXISTS "${marker}")
  file(READ "${marker}" installed)
endif()

if(NOT installed STREQUAL wanted)
  message(STATUS "Installing the settings page's npm packages (npm ci)")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${UI_DIR}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR} (${result})")
  endif()
  file(WRITE "${marker}" "${wanted}")
endif()

file(WRITE "${STAMP}.new" "${wanted}")
file(COPY_FILE "${STAMP}.new" "${STAMP}" ONLY_IF_DIFFERENT)
file(REMOVE "${STAMP}.new")
