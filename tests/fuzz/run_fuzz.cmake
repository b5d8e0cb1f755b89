# The stand-alone fuzz project with clang. Arguments: -DSOURCE_DIR= -DBUILD_DIR= -DSTEP=build|run,
# and for run: -DTARGET= (the fuzz executable) -DSEEDS= (the seed kind of opcua_fuzz_seeds) -DRUNS=
# -DMAX_LEN=. A run starts from fresh seeds and an empty corpus of its own, so it is repeatable.
if(STEP STREQUAL build)
  set(steps configure build)
else()
  set(steps seeds fuzz)
endif()
set(work ${BUILD_DIR}/${TARGET}-run)
foreach(step ${steps})
  if(step STREQUAL configure)
    set(cmd ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G Ninja
            -DCMAKE_CXX_COMPILER=clang++ "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only")
  elseif(step STREQUAL build)
    set(cmd ${CMAKE_COMMAND} --build ${BUILD_DIR} -j 4)
  elseif(step STREQUAL seeds)
    file(REMOVE_RECURSE ${work})
    file(MAKE_DIRECTORY ${work}/corpus)
    set(cmd ${BUILD_DIR}/opcua_fuzz_seeds ${SEEDS} ${work}/seeds)
  else()
    set(cmd ${BUILD_DIR}/${TARGET} -runs=${RUNS} -max_len=${MAX_LEN} -rss_limit_mb=2048 -seed=1
            -print_final_stats=1 ${work}/corpus ${work}/seeds)
  endif()
  execute_process(COMMAND ${cmd} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "fuzz ${step} failed (${rc})")
  endif()
endforeach()
