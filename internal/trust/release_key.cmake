# Writes the release key's source file from KEY (the text) or PUB (a file
# holding it): cmake -DKEY=... | -DPUB=... -DOUT=... -P release_key.cmake
if(PUB)
  file(READ ${PUB} KEY)
endif()
string(STRIP "${KEY}" KEY)
set(text "// Written by the build: the release key embedded in this tree's programs.\nnamespace quarnel::trust {\nextern const char kReleaseKey[];\nconst char kReleaseKey[] = \"${KEY}\";\n}  // namespace quarnel::trust\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
