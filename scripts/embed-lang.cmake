# Writes CPP holding every SRC/*.json catalogue: its language (the file name)
# and its bytes. Adding a language is adding a file; nothing here names one.
file(GLOB _files RELATIVE ${SRC} ${SRC}/*.json)
list(SORT _files)
if(NOT _files)
  message(FATAL_ERROR "no catalogues in ${SRC}")
endif()
set(_arrays "")
set(_entries "")
set(_i 0)
foreach(_f ${_files})
  string(REGEX REPLACE "\\.json$" "" _code "${_f}")
  file(READ ${SRC}/${_f} _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _arrays "const unsigned char kBytes${_i}[] = {${_bytes} 0};\n")
  string(APPEND _entries "    {\"${_code}\", kBytes${_i}, ${_size}},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE ${CPP} "#include \"core/Catalogue.h\"\nnamespace qv {\nnamespace {\n${_arrays}}  // namespace\n"
     "extern const TEmbeddedCatalogue kEmbeddedCatalogues[];\nextern const std::size_t kEmbeddedCatalogueCount;\n"
     "const TEmbeddedCatalogue kEmbeddedCatalogues[] = {\n${_entries}};\n"
     "const std::size_t kEmbeddedCatalogueCount = ${_i};\n}  // namespace qv\n")
