# armhf-vm.launcher (label armhf-vm): the launcher check on a real 32-bit ARM kernel.
# qemu-user, which the armhf column runs under, has no clone3; this boots Debian's armmp
# kernel under qemu-system-arm with the armhf build's module and fault interposer in an
# initramfs (tools/armhf-vm.sh, which installs the emulator and fetches the kernel and
# busybox itself on its first run). Off unless RUNWRIGHT_ARMHF_VM=ON.
option(RUNWRIGHT_ARMHF_VM "armhf-vm test: the launcher on a real ARM kernel under qemu-system-arm" OFF)

if(RUNWRIGHT_ARMHF_VM)
  set(vm_missing "")
  if(NOT TARGET runwright_armhf)
    string(APPEND vm_missing " the armhf build (RUNWRIGHT_ARMHF, tools/armhf-sysroot.sh);")
  endif()
  # the interposer is cross-built beside the module (cmake/proof.cmake), and so is
  # the guest's small helper
  find_program(ARMHF_VM_GCC arm-linux-gnueabihf-gcc)
  if(NOT ARMHF_VM_GCC)
    string(APPEND vm_missing " arm-linux-gnueabihf-gcc (crossbuild-essential-armhf);")
  endif()
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/cmake/proof.cmake)
    string(APPEND vm_missing " cmake/proof.cmake (builds the armhf interposer);")
  endif()
  find_program(ARMHF_VM_TIMEOUT timeout)
  if(NOT ARMHF_VM_TIMEOUT)
    string(APPEND vm_missing " timeout (coreutils);")
  endif()
  # what the script installs when it is missing: the emulator and cpio
  find_program(ARMHF_VM_QEMU qemu-system-arm)
  find_program(ARMHF_VM_CPIO cpio)
  find_program(ARMHF_VM_APT apt-get)
  if((NOT ARMHF_VM_QEMU OR NOT ARMHF_VM_CPIO) AND NOT ARMHF_VM_APT)
    string(APPEND vm_missing " qemu-system-arm and cpio, and no apt-get to install them;")
  endif()
  if(vm_missing)
    message(FATAL_ERROR "armhf-vm test required (RUNWRIGHT_ARMHF_VM=ON) but missing:${vm_missing}")
  endif()

  add_test(NAME armhf-vm.launcher
    COMMAND sh ${CMAKE_SOURCE_DIR}/tools/armhf-vm.sh
      ${CMAKE_BINARY_DIR}/armhf/lua51/runwright.so
      ${CMAKE_BINARY_DIR}/armhf/fault/inject.so
      ${CMAKE_BINARY_DIR}/armhf-vm
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  # two emulated processors; the script's own bound (420 s) comes first
  set_tests_properties(armhf-vm.launcher PROPERTIES
    LABELS armhf-vm TIMEOUT 600 PROCESSORS 2
    ENVIRONMENT "RUNWRIGHT_ARMHF_SYSROOT=${RUNWRIGHT_ARMHF_SYSROOT}")
  message(STATUS "armhf-vm test: on (qemu-system-arm, Debian's armmp kernel)")
endif()
