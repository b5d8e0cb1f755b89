# The types and codec of the stack: sources, and the rules that generate the status-code, node-id
# and structure tables into <gen_root>/opcua. Used by this directory and by the stand-alone fuzz
# build in tests/fuzz, so both compile the same codec.
#   vellora_opcua_codec_sources(<gen_root> <out_var>)   (needs VELLORA_SCHEMA_DIR and Python3)
set(VELLORA_OPCUA_DIR ${CMAKE_CURRENT_LIST_DIR})

function(vellora_opcua_codec_sources gen_root out_var)
  set(gen_dir ${gen_root}/opcua)
  set(tools ${VELLORA_OPCUA_DIR}/../../tools)
  set(schema ${VELLORA_SCHEMA_DIR})
  add_custom_command(
    OUTPUT ${gen_dir}/generated_status_codes.h ${gen_dir}/generated_status_codes.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
    COMMAND ${Python3_EXECUTABLE} ${tools}/gen_status_codes.py ${schema}/StatusCode.csv
            ${gen_dir}/generated_status_codes.h ${gen_dir}/generated_status_codes.cpp
    DEPENDS ${tools}/gen_status_codes.py ${schema}/StatusCode.csv
    COMMENT "Generating status codes")
  add_custom_command(
    OUTPUT ${gen_dir}/generated_node_ids.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
    COMMAND ${Python3_EXECUTABLE} ${tools}/gen_node_ids.py ${schema}/NodeIds.csv
            ${schema}/AttributeIds.csv ${gen_dir}/generated_node_ids.h
    DEPENDS ${tools}/gen_node_ids.py ${schema}/NodeIds.csv ${schema}/AttributeIds.csv
    COMMENT "Generating node ids")
  add_custom_command(
    OUTPUT ${gen_dir}/generated_structures.h ${gen_dir}/generated_structures.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
    COMMAND ${Python3_EXECUTABLE} ${tools}/gen_structures.py ${schema}/Opc.Ua.Types.bsd
            ${schema}/NodeIds.csv ${gen_dir}/generated_structures.h
            ${gen_dir}/generated_structures.cpp
    DEPENDS ${tools}/gen_structures.py ${schema}/Opc.Ua.Types.bsd ${schema}/NodeIds.csv
    COMMENT "Generating structure codecs")
  set(d ${VELLORA_OPCUA_DIR})
  set(${out_var}
      ${d}/types.cpp ${d}/status.cpp ${d}/binary.cpp ${d}/structures.cpp ${d}/node_id_text.cpp
      ${gen_dir}/generated_status_codes.cpp ${gen_dir}/generated_structures.cpp
      ${gen_dir}/generated_status_codes.h ${gen_dir}/generated_node_ids.h
      ${gen_dir}/generated_structures.h
      PARENT_SCOPE)
endfunction()
