# One explicit warning list for every target of the project.
set(UPDATE_WARNING_FLAGS
  -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wformat-security
  -Wcast-align -Wdouble-promotion -Wundef
  -Wmissing-declarations -Wnon-virtual-dtor -Wold-style-cast
  -Woverloaded-virtual -Wimplicit-fallthrough -Wvla -Wconversion)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND UPDATE_WARNING_FLAGS -Wformat-truncation=2 -Wformat-overflow=2
       -Wduplicated-cond -Wlogical-op)
  # A cast that a 64-bit build needs (size_t, ssize_t, off_t to 32 bits) is
  # "useless" on a 32-bit target: check useless casts on 64-bit builds only.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    list(APPEND UPDATE_WARNING_FLAGS -Wuseless-cast)
  endif()
endif()

function(update_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${UPDATE_WARNING_FLAGS} -fno-exceptions -fno-rtti>)
  if(UPDATE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
