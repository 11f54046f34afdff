# cross.sdk: a cross build the way a vendor SDK makes one (a toolchain file naming only
# the compiler and a sysroot), which must not pick up any host folder (tools/cross-check.sh).
find_program(CROSS_SDK_CXX arm-linux-gnueabihf-g++)
if(CROSS_SDK_CXX)
  add_test(NAME cross.sdk
    COMMAND sh ${CMAKE_SOURCE_DIR}/tools/cross-check.sh ${CMAKE_BINARY_DIR}/cross-sdk
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(cross.sdk PROPERTIES LABELS cross TIMEOUT 600)
endif()
