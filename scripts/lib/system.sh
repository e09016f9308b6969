# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash disable=SC2154 # build, arch, kernel_arch, jobs, scratch, repeat: the caller's
# Sourced by scripts/test-arch --system: the tests qemu-user cannot serve
# (listed in $scratch/emulated by the probe) run on the architecture's own
# Debian kernel under qemu-system, TCG, and their gtest output is counted
# with the rest. The kernel and busybox are Debian's for that architecture,
# unpacked into build-kernel-ARCH/ and never installed; the checkout is
# shared into the machine at its own path, so the tests find the programs
# and sources where they were built to look.

# The machine for each kernel: Debian's flavour of the kernel, the emulator,
# its machine and CPU, the most CPUs it takes, the console (how QEMU gives
# it: virtio, spapr-vty, sclp or the board's serial port; its node in the
# machine), and the bus the virtio devices sit on (device: virtio-mmio,
# pci, or ccw: s390x's channel subsystem). ppc64el's machine turns off what
# TCG cannot give rather than warn of each; the malta board has one CPU.
machine_row() {
  local row
  while read -r row; do
    [ "${row%% *}" = "$1" ] && echo "${row#* }" && return 0
  done <<'END'
arm64    arm64       qemu-system-aarch64  virt     cortex-a57  4 virtio    hvc0  device
ppc64el  powerpc64le qemu-system-ppc64    pseries,cap-cfpc=broken,cap-sbbc=broken,cap-ibs=broken,cap-ccf-assist=off power9 4 spapr-vty hvc0 pci
mips64el 5kc-malta   qemu-system-mips64el malta    5KEf        1 serial    ttyS0 pci
s390x    s390x       qemu-system-s390x    s390-ccw-virtio max     4 sclp      ttysclp0 ccw
END
  return 1
}

run_on_kernel() {
  local out=$PWD/$build/system cpus where started elapsed
  local flavour qemu machine cpu most console console_node bus
  read -r flavour qemu machine cpu most console console_node bus < <(machine_row "$kernel_arch")
  scripts/deps system
  local kernel kver image
  kernel=$(tests/hardware/kernel "build-kernel-$kernel_arch" "$kernel_arch" "$flavour")
  kver=$(basename "$(find "$kernel/lib/modules" -mindepth 1 -maxdepth 1 -type d | head -n 1)")
  # powerpc's package holds the kernel as an ELF file, the others compressed.
  image=$(find "$kernel/boot" -name "vmlinu[xz]-$kver" | head -n 1)
  where="$build on linux $kver"
  rm -rf "$out"
  mkdir -p "$out"

  # The commands as ctest would run them, less the emulator it puts first.
  ctest --test-dir "$build" -N --show-only=json-v1 >"$out/tests.json"
  cut -f1 "$scratch/emulated" >"$out/wanted"
  python3 - "$out" "${repeat:-1}" <<'END'
import json, os, sys
out, repeat = sys.argv[1], int(sys.argv[2])
wanted = set(open(os.path.join(out, "wanted")).read().split("\n")) - {""}
tests = json.load(open(os.path.join(out, "tests.json")))["tests"]
with open(os.path.join(out, "list"), "w") as run, open(os.path.join(out, "names"), "w") as names:
    index = 0
    # The whole set over again, not one test many times in a row: the same
    # heavy test on every CPU at once loads the machine as no run does.
    for test in tests * repeat:
        if test["name"] not in wanted:
            continue
        command = test["command"]
        if os.path.basename(command[0]).startswith("qemu-"):
            command = command[1:]
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        limit = int(properties.get("TIMEOUT", 1500))
        directory = properties.get("WORKING_DIRECTORY", os.path.dirname(command[0]))
        run.write(f"{index} {limit} {directory} {' '.join(command)}\n")
        names.write(f"{index}\t{test['name']}\n")
        index += 1
END

  # Every program and library built here may be started by a test: each
  # brings its libraries into the machine.
  local initramfs_args=(--machine "$kernel_arch" --arch "$arch" --debian-tools) file
  case "$bus" in
    pci) initramfs_args+=(--module virtio_pci) ;;
    device) initramfs_args+=(--module virtio_mmio) ;;
    # s390x's kernel has virtio over its channels built in, and lists it
    # among no modules.
    ccw) ;;
  esac
  initramfs_args+=(--module 9pnet_virtio --module 9p)
  local console_args=(-chardev "stdio,id=con,signal=off")
  case "$console" in
    virtio)
      initramfs_args+=(--module virtio_console)
      console_args+=(-device "virtio-serial-$bus" -device "virtconsole,chardev=con")
      ;;
    spapr-vty) console_args+=(-device "spapr-vty,chardev=con") ;;
    # The SCLP's VT220 console, built into s390x's kernel.
    sclp) console_args+=(-device "sclpconsole,chardev=con") ;;
    serial) console_args+=(-serial chardev:con) ;;
  esac
  if [ -n "${sysroot:-}" ]; then
    local multiarch
    multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH)
    initramfs_args+=(--libdir "$sysroot/usr/lib/$multiarch=/usr/lib/$multiarch"
      --libdir "/usr/$triplet/lib")
    # mips64el's loader is in lib64.
    [ ! -d "/usr/$triplet/lib64" ] || initramfs_args+=(--libdir "/usr/$triplet/lib64")
  fi
  while read -r file; do
    if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
      initramfs_args+=(--libraries "$file")
    fi
  done < <(find "$build" -type f -perm -u+x ! -path '*/CMakeFiles/*' ! -path "$build/sysroot/*" \
    ! -path "$build/host-probe/*" ! -path "$build/system/*"; find "$build" -name '*.so' \
    ! -path '*/CMakeFiles/*' ! -path "$build/sysroot/*")
  tests/hardware/initramfs-debian "${initramfs_args[@]}" "$kernel" "$kver" \
    tests/hardware/init-tests "$out/initramfs.cpio"

  cpus=$((jobs < most ? jobs : most))
  local tests limit
  tests=$(wc -l <"$out/list")
  # A bound for a machine that hangs: every test at its own limit.
  limit=$(awk -v cpus="$cpus" '{ s += $2 } END { print int(s / cpus) + 300 }' "$out/list")
  echo "== $tests tests on Debian's $kernel_arch kernel $kver (qemu-system, TCG, $cpus CPUs)"
  started=$(date +%s)
  local accel=tcg
  [ "$cpus" -eq 1 ] || accel=tcg,thread=multi
  timeout --kill-after=30 "$limit" "$qemu" -M "$machine" -cpu "$cpu" \
    -accel "$accel" -smp "$cpus" -m 2048 -nodefaults -display none -no-reboot \
    -kernel "$image" -initrd "$out/initramfs.cpio" \
    -append "console=$console_node loglevel=3 panic=-1 vok_share=$PWD vok_list=$out/list vok_jobs=$cpus vok_console=$console_node" \
    "${console_args[@]}" \
    -fsdev "local,id=share,path=$PWD,security_model=none" \
    -device "virtio-9p-$bus,fsdev=share,mount_tag=share" </dev/null || true
  elapsed=$(($(date +%s) - started))
  echo "== the machine ran for $elapsed s"

  # Each log must hold its one test's verdict; a test that died or ran out
  # of time without one failed.
  local index name status
  : >"$out/results"
  while IFS=$'\t' read -r index name; do
    status=$(cat "$out/$index.status" 2>/dev/null || echo none)
    if [ "$status" = none ]; then
      printf 'fail\t%s (%s): did not finish in the machine\ncount\t0\t1\t0\n' "$name" "$where"
    elif gtest_results "$where" "$out/$index.log" >"$out/$index.results" &&
      awk -F'\t' -v status="$status" '$1 == "count" && $2 + $3 + $4 == 1 &&
        (status == 0 || $3 == 1) { found = 1 } END { exit !found }' "$out/$index.results"; then
      cat "$out/$index.results"
    else
      printf 'fail\t%s (%s): status %s, no verdict of its own in its output\ncount\t0\t1\t0\n' \
        "$name" "$where" "$status"
    fi
  done <"$out/names" >"$out/results"
  add_results "$out/results"
}
