if(VELTRA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VELTRA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # GCC warns in every file that includes Boost.Asio: its handler fences are not
  # modelled by ThreadSanitizer. Asio's scheduler orders handlers by its locks,
  # which are modelled, so the warning says nothing about our code.
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-Wtsan VELTRA_HAS_WTSAN)
  if(VELTRA_HAS_WTSAN)
    add_compile_options(-Wno-tsan)
  endif()
elseif(NOT VELTRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELTRA_SANITIZE must be empty, 'address' or 'thread'")
endif()
