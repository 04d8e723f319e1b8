kes_fuzzer(fuzz_records ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_records.cpp kes_engine)
