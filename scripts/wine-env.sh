# Sourced by the scripts that run Wine: the project's own Wine prefix, inside the build folder,
# which ctest's tests use too (cmake/wine-run.sh). Nothing outside build/ is written.
WINEPREFIX=$PWD/build/mingw/wineprefix
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG
