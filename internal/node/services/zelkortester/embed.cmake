# Writes OUT: a C++ unit holding the bytes of IN as SelfTestContract().
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}"
  "// Generated from test/standins/zelkor/contracts/selftest.toy at build time.\n"
  "#include \"internal/node/services/zelkortester/zelkortester.hpp\"\n"
  "namespace tw::zelkortester {\n"
  "namespace { const uint8_t kContract[] = {${bytes}}; }\n"
  "std::span<const uint8_t> SelfTestContract() { return kContract; }\n"
  "}  // namespace tw::zelkortester\n")
