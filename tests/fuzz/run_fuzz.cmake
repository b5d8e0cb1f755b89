# Builds the stand-alone fuzz project with clang and runs the decoder target for a bounded
# number of inputs from fresh seeds. Arguments: -DSOURCE_DIR= -DBUILD_DIR= -DRUNS=
foreach(step configure build seeds fuzz)
  if(step STREQUAL configure)
    set(cmd ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BUILD_DIR} -G Ninja
            -DCMAKE_CXX_COMPILER=clang++ "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only")
  elseif(step STREQUAL build)
    set(cmd ${CMAKE_COMMAND} --build ${BUILD_DIR} -j 4)
  elseif(step STREQUAL seeds)
    file(REMOVE_RECURSE ${BUILD_DIR}/seeds ${BUILD_DIR}/corpus)
    file(MAKE_DIRECTORY ${BUILD_DIR}/corpus)
    set(cmd ${BUILD_DIR}/opcua_fuzz_seeds ${BUILD_DIR}/seeds)
  else()
    set(cmd ${BUILD_DIR}/opcua_decode_fuzz -runs=${RUNS} -max_len=4096 -rss_limit_mb=2048
            -seed=1 -print_final_stats=1 ${BUILD_DIR}/corpus ${BUILD_DIR}/seeds)
  endif()
  execute_process(COMMAND ${cmd} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "fuzz ${step} failed (${rc})")
  endif()
endforeach()
