# The fuzz targets and what each links. fuzz/ builds them for libFuzzer;
# tests/reliability/ replays each committed corpus through the same checks.
set(TAB_BRIDGE_FUZZ_TARGETS frame_pump for_profile identity info_plist cmake_cache doctor_files)
set(TAB_BRIDGE_FUZZ_LIBS_frame_pump tb_channel)
# The rewrite is judged by simdjson, which shares nothing with the reader under test.
find_package(simdjson REQUIRED)
set(TAB_BRIDGE_FUZZ_LIBS_for_profile tb_bridge simdjson::simdjson)
set(TAB_BRIDGE_FUZZ_LIBS_identity tb_bridge)
set(TAB_BRIDGE_FUZZ_LIBS_info_plist tb_platform tb_bridge PkgConfig::PLIST)
set(TAB_BRIDGE_FUZZ_LIBS_cmake_cache tb_ctl)
set(TAB_BRIDGE_FUZZ_LIBS_doctor_files tb_ctl)
