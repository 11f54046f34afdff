# The cross modules on real ARM kernels (tools/vm.sh): Debian's kernel of the target
# under qemu-system (-M virt, TCG), booted into an initramfs with the target build's
# module and fault interposer. qemu-user, which the cross columns run under, runs ARM
# code on the host's 64-bit kernel and has no clone3; only a real kernel shows the
# target's own system call ABI, /proc, inotify and pipes. Per target, label <name>-vm:
#   <name>-vm.launcher  the launcher check (tests/vm/launcher_check.lua), 2 processors
#   <name>-vm.suite     every tests/*_test.lua under busted, 4 processors
# The script installs the emulator and fetches the kernel, busybox and the guest's
# programs itself on its first run (`sh tools/vm.sh <name> --prepare` does it ahead).
# Off unless RUNWRIGHT_ARMHF_VM=ON / RUNWRIGHT_AARCH64_VM=ON.
option(RUNWRIGHT_ARMHF_VM "armhf-vm tests: on a real 32-bit ARM kernel under qemu-system-arm" OFF)
option(RUNWRIGHT_AARCH64_VM "aarch64-vm tests: on a real arm64 kernel under qemu-system-aarch64" OFF)

foreach(vm armhf:arm-linux-gnueabihf:qemu-system-arm:armmp
    aarch64:aarch64-linux-gnu:qemu-system-aarch64:arm64)
  string(REPLACE ":" ";" vm ${vm})
  list(GET vm 0 t)
  list(GET vm 1 triple)
  list(GET vm 2 qemu)
  list(GET vm 3 flavour)
  string(TOUPPER ${t} T)
  if(NOT RUNWRIGHT_${T}_VM)
    continue()
  endif()
  set(vm_missing "")
  if(NOT TARGET runwright_${t})
    string(APPEND vm_missing " the ${t} build (RUNWRIGHT_${T}, tools/sysroot.sh ${t});")
  endif()
  # the interposer is cross-built beside the module (cmake/proof.cmake), and so is
  # the guest's small helper
  find_program(${T}_VM_GCC ${triple}-gcc)
  if(NOT ${T}_VM_GCC)
    string(APPEND vm_missing " ${triple}-gcc (crossbuild-essential);")
  endif()
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/cmake/proof.cmake)
    string(APPEND vm_missing " cmake/proof.cmake (builds the ${t} interposer);")
  endif()
  find_program(VM_TIMEOUT timeout)
  if(NOT VM_TIMEOUT)
    string(APPEND vm_missing " timeout (coreutils);")
  endif()
  # what the script installs when it is missing: the emulator and cpio
  find_program(${T}_VM_QEMU ${qemu})
  find_program(VM_CPIO cpio)
  find_program(VM_APT apt-get)
  if((NOT ${T}_VM_QEMU OR NOT VM_CPIO) AND NOT VM_APT)
    string(APPEND vm_missing " ${qemu} and cpio, and no apt-get to install them;")
  endif()
  if(vm_missing)
    message(FATAL_ERROR "${t}-vm tests required (RUNWRIGHT_${T}_VM=ON) but missing:${vm_missing}")
  endif()

  set(mod ${CMAKE_BINARY_DIR}/${t}/lua51/runwright.so)
  set(inject ${CMAKE_BINARY_DIR}/${t}/fault/inject.so)
  add_test(NAME ${t}-vm.launcher
    COMMAND sh ${CMAKE_SOURCE_DIR}/tools/vm.sh ${t} ${mod} ${inject} ${CMAKE_BINARY_DIR}/${t}-vm
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  add_test(NAME ${t}-vm.suite
    COMMAND sh ${CMAKE_SOURCE_DIR}/tools/vm.sh ${t} --suite ${mod} ${inject}
      ${CMAKE_BINARY_DIR}/${t}-vm-suite
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  # the script's own bounds (420 s, 1500 s) come first; COST starts the long suites
  # first in a fresh build tree, where ctest has no timings yet
  set_tests_properties(${t}-vm.launcher PROPERTIES
    LABELS ${t}-vm TIMEOUT 600 PROCESSORS 2
    ENVIRONMENT "RUNWRIGHT_${T}_SYSROOT=${RUNWRIGHT_${T}_SYSROOT}")
  set_tests_properties(${t}-vm.suite PROPERTIES
    LABELS ${t}-vm TIMEOUT 1800 PROCESSORS 4 COST 1000
    ENVIRONMENT "RUNWRIGHT_${T}_SYSROOT=${RUNWRIGHT_${T}_SYSROOT}")
  message(STATUS "${t}-vm tests: on (${qemu}, Debian's ${flavour} kernel)")
endforeach()
