# HALVORN_SANITIZE: sanitizers for every target of this build, comma-separated
# (address, undefined, leak, thread), e.g. -DHALVORN_SANITIZE=address,undefined.
set(HALVORN_SANITIZE "" CACHE STRING
    "Sanitizers for every target, comma-separated: address, undefined, leak, thread")

if(HALVORN_SANITIZE)
  string(REPLACE "," ";" _halvorn_sanitizers "${HALVORN_SANITIZE}")
  foreach(_s IN LISTS _halvorn_sanitizers)
    if(NOT _s MATCHES "^(address|undefined|leak|thread)$")
      message(FATAL_ERROR "HALVORN_SANITIZE: unknown sanitizer '${_s}' (address, undefined, leak, thread)")
    endif()
  endforeach()
  if("thread" IN_LIST _halvorn_sanitizers AND
     ("address" IN_LIST _halvorn_sanitizers OR "leak" IN_LIST _halvorn_sanitizers))
    message(FATAL_ERROR "HALVORN_SANITIZE: thread cannot be combined with address or leak")
  endif()
  list(JOIN _halvorn_sanitizers "," _halvorn_sanitize_flag)
  add_compile_options(-fsanitize=${_halvorn_sanitize_flag} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_halvorn_sanitize_flag})
  if("undefined" IN_LIST _halvorn_sanitizers)
    # V8 is built without RTTI: the vptr check needs the type information of
    # every polymorphic class, and V8's (node::ArrayBufferAllocator,
    # v8::Platform, ...) have none, so classes derived from them would not link.
    add_compile_options(-fno-sanitize=vptr)
  endif()
  message(STATUS "Sanitizers: ${_halvorn_sanitize_flag}")
endif()
