#!/bin/bash -eu
# Run by the fuzzing service inside the image of ./Dockerfile, with $CC,
# $CXX, $CFLAGS, $CXXFLAGS, $LIB_FUZZING_ENGINE, $OUT and $WORK set by it.
"$SRC/psd/fuzz/build.sh"
