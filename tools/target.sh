# Sourced by the target scripts (tools/sysroot.sh, tools/vm.sh): what differs between
# the cross targets. target_vars NAME sets, for NAME (armhf or aarch64):
#   deb_arch  Debian's architecture name      triple  the multiarch triple
#   loader    the program interpreter's path  qemu_user  the user-mode emulator
#   vm_qemu, vm_machine, vm_cpu, vm_console   the system emulator and its board
#   vm_kernel_meta  the package whose dependency names the current kernel image
target_vars() {
  case "$1" in
    armhf)
      deb_arch=armhf triple=arm-linux-gnueabihf loader=/lib/ld-linux-armhf.so.3
      qemu_user=qemu-arm
      vm_qemu=qemu-system-arm vm_machine=virt vm_cpu=cortex-a15 vm_console=ttyAMA0
      vm_kernel_meta=linux-image-armmp ;;
    aarch64)
      deb_arch=arm64 triple=aarch64-linux-gnu loader=/lib/ld-linux-aarch64.so.1
      qemu_user=qemu-aarch64
      vm_qemu=qemu-system-aarch64 vm_machine=virt vm_cpu=cortex-a57 vm_console=ttyAMA0
      vm_kernel_meta=linux-image-arm64 ;;
    *)
      echo "unknown target '$1' (armhf or aarch64)" >&2
      exit 2 ;;
  esac
}
