# Repairs widl's description of "[out, string] LPWSTR *" parameters in a
# generated -Oif proxy file, in place:
#   cmake -DPROXY_FILE=<x_p.c> -P fix-string-out-params.cmake
#
# Why: for such a parameter widl writes the right type descriptors (a
# reference pointer, allocated on the stack and dereferenced, to a unique
# pointer to a conformant wide string) but gives the parameter the type
# offset of the inner unique pointer instead of the reference pointer. The
# NDR engine then treats the address of the caller's LPWSTR variable as the
# string: the stub sends the bytes of the server's pointer as text and the
# proxy leaves the caller's variable NULL. Pointing the parameter at its
# reference pointer descriptor is what the descriptors themselves say, and
# the wire format becomes that of the declaration: a pointer id, then the
# counted string. Nothing else in the file changes.
#
# Only out-only parameters that are not simple reference pointers are
# repointed; a generator that already gets the offset right leaves nothing
# to repair and the file as it was.
if(NOT PROXY_FILE)
  message(FATAL_ERROR "fix-string-out-params: PROXY_FILE not set")
endif()
file(READ "${PROXY_FILE}" text)
if(NOT text MATCHES "__MIDL_ProcFormatString" OR NOT text MATCHES "__MIDL_TypeFormatString")
  message(FATAL_ERROR "fix-string-out-params: ${PROXY_FILE} holds no -Oif format strings")
endif()

# In the type format string: "/* X (T *) */ 0x11, 0x14, NdrFcShort(0x2)"
# (FC_RP, allocated on stack, pointer deref, pointee right behind) followed
# by "/* Y (T) */ 0x12|0x13, 0x8" (FC_UP or FC_OP, simple) whose pointee is
# 0x25 (FC_C_WSTRING).
set(comment "/\\* ([0-9]+) \\([^)\n]*\\) \\*/\n")
set(line "[^\n]*\n")
set(descriptor "${comment}[ \t]*0x11, 0x14,${line}[ \t]*NdrFcShort\\(0x2\\),${line}${comment}[ \t]*0x1[23], 0x8,${line}[^\n]*\n[ \t]*0x25,")
string(REGEX MATCHALL "${descriptor}" found "${text}")

set(repaired 0)
foreach(block IN LISTS found)
  string(REGEX MATCH "^${descriptor}" parts "${block}")
  set(outer ${CMAKE_MATCH_1})
  set(inner ${CMAKE_MATCH_2})
  math(EXPR check "${inner} - ${outer}")
  if(NOT check EQUAL 4)
    message(FATAL_ERROR "fix-string-out-params: descriptor at ${outer} does not lead to ${inner}")
  endif()
  math(EXPR outer_hex "${outer}" OUTPUT_FORMAT HEXADECIMAL)

  # Parameter entries: flags, stack offset, type offset = inner.
  set(param "NdrFcShort\\((0x[0-9a-f]+)\\),${line}[ \t]*NdrFcShort\\(0x[0-9a-f]+\\),[^\n]*stack offset${line}[ \t]*NdrFcShort\\(0x[0-9a-f]+\\),\t/\\* type offset = ${inner} \\*/")
  string(REGEX MATCHALL "${param}" entries "${text}")
  list(REMOVE_DUPLICATES entries)
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "^NdrFcShort\\((0x[0-9a-f]+)\\)" flags_text "${entry}")
    math(EXPR flags "${CMAKE_MATCH_1}")
    # IsIn 0x08, IsOut 0x10, IsSimpleRef 0x100.
    math(EXPR is_in "${flags} & 0x08")
    math(EXPR is_out "${flags} & 0x10")
    math(EXPR simple_ref "${flags} & 0x100")
    if(is_in OR NOT is_out OR simple_ref)
      continue()
    endif()
    string(REGEX REPLACE "NdrFcShort\\(0x[0-9a-f]+\\),\t/\\* type offset = ${inner} \\*/$"
           "NdrFcShort(${outer_hex}),\t/* type offset = ${outer} */" fixed "${entry}")
    string(REPLACE "${entry}" "${fixed}" text "${text}")
    math(EXPR repaired "${repaired} + 1")
  endforeach()
endforeach()

file(WRITE "${PROXY_FILE}" "${text}")
get_filename_component(name "${PROXY_FILE}" NAME)
message(STATUS "${name}: ${repaired} [out, string] parameter(s) pointed at their reference pointer")
