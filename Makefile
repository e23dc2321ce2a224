# Front door of the build. Everything goes through CMake presets (see CMakePresets.json).
.PHONY: all deps build asan tsan test test-default test-asan test-tsan armhf test-armhf fuzz bench proof demo package package-test service-test board-test life-cycle-tools format format-check tidy clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan

test-default: build
	@ctest --preset default

test-asan: asan
	@ctest --preset asan

# The sources' format and lock check first (seconds), the whole suite in the optimised build,
# again under ASan + UBSan (a clang build, which also checks the guard rules of
# base/mutex.h), again under ThreadSanitizer, clang-tidy with the ASan build's
# compile database, and once more cross-built for armhf under qemu-arm.
test: format-check test-default test-asan test-tsan tidy test-armhf

# ThreadSanitizer (clang); scripts/test-tsan fails on a report from any
# process the tests start, not only from the test programs.
tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan

test-tsan: tsan
	@scripts/test-tsan

# The 32-bit ARM build (armhf), cross-compiled; its whole suite runs under qemu-arm.
armhf:
	@scripts/install-deps --armhf
	@cmake --preset armhf >/dev/null
	@cmake --build --preset armhf

test-armhf: armhf
	@ctest --preset armhf

# libFuzzer targets (clang); each runs for FUZZ_SECONDS on a copy of its seed
# corpus. FUZZ_REPORT, when set, is a file for the Markdown table of the run.
FUZZ_SECONDS ?= 20
FUZZ_REPORT ?=
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS) $(FUZZ_REPORT)

# The proof under stress (scripts/proof): the suite under ThreadSanitizer,
# every fuzz target, the fault table with its slow rows, an hour's soak and the
# load budget, the virtual board; the figures go to docs/proof.md. About two
# and a half hours on 2 cores.
proof:
	@scripts/proof

bench: build
	@scripts/run-benchmarks build/default

demo: build
	@scripts/demo build/default

# Debian packages in build/packages, built with debhelper (debian/) from a copy
# of the tracked sources under build/deb/<arch>/, whose build trees persist
# between runs: amd64 natively, armhf cross-built. Each is checked with
# lintian --pedantic (an error or warning fails the build).
package: deps
	@scripts/install-deps --armhf
	@scripts/make-package amd64
	@scripts/make-package armhf

# Installs each package in a throwaway Debian root of its architecture (needs
# root and the machine's package mirror; the first run bootstraps each root, a
# few minutes for amd64, longer for armhf under qemu-arm).
package-test: package
	@for arch in amd64 armhf; do \
	  deb=$$(ls -t build/packages/trundled_*_$$arch.deb 2>/dev/null | head -n 1); \
	  [ -z "$$deb" ] || scripts/package-test "$$deb" || exit 1; \
	done

# Walks the amd64 package through its life cycle under systemd in a booted
# throwaway root (systemd-nspawn), with the robot simulator inside and
# rover-console as the server: install unconfigured, start, the update
# command's outcomes, watchdog, crash loop, config.set, remove and purge.
service-test: package life-cycle-tools
	@scripts/service-test "$$(ls -t build/packages/trundled_*_amd64.deb | head -n 1)" \
	  build/default/tools/rover-console/rover-console build/default/tools/roomba-sim/roomba-sim

# Boots the armhf package on a virtual rover board (qemu-system-arm, Debian's
# armmp kernel, systemd) with the robot simulator on its emulated USB serial
# adapter and rover-console on this machine's loopback as the server: boot to
# READY, drive, update, watchdog, a real reboot, power cuts during saves, link
# loss, and the unit's sandbox on ARM. The board's root is cached in
# build/board/ (made once, about 10 minutes); a run takes about 15 minutes.
# BOARD_TEST_FLAGS: --long also waits for the reboot after a long link loss;
# --cuts N sets the number of power cuts (20).
# The load benchmark's armhf build then runs on the board with instructions
# counted, for the daemon's cost on ARMv7.
BOARD_TEST_FLAGS ?=
board-test: package life-cycle-tools
	@cmake --preset armhf >/dev/null
	@cmake --build --preset armhf --target bench_control_load
	@scripts/board-test $(BOARD_TEST_FLAGS) --bench build/armhf/bench/bench_control_load \
	  "$$(ls -t build/packages/trundled_*_armhf.deb | head -n 1)" \
	  build/default/tools/rover-console/rover-console build/default/tools/roomba-sim/roomba-sim

# The server and the robot simulator of service-test and board-test.
life-cycle-tools: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default --target rover-console roomba-sim

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# The sources' format, and no lock in the daemon that the compiler cannot check
# (scripts/check-locks: only base/mutex.h names the standard library's mutexes).
format-check: deps
	@git ls-files '*.cpp' '*.h' | xargs -P 2 -n 32 clang-format --dry-run -Werror
	@scripts/check-locks

# clang-tidy (.clang-tidy) on the sources of the daemon, the bench programs and the
# tools, two processes at a time.
# It reads the ASan build's compile database: that build is clang's, so
# clang-tidy also takes its precompiled header instead of parsing the common
# headers in every file. Only that header is built here (make test runs this
# after the ASan build, which has made it already).
TIDY_PCH = rover/trundled/base/CMakeFiles/trundled_base.dir/cmake_pch.hxx.pch
tidy: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan --target $(TIDY_PCH)
	@git ls-files 'rover/*.cpp' 'pi/*.cpp' 'tools/*.cpp' | xargs -P 2 -n 4 clang-tidy -p build/asan --quiet \
	  >build/asan/tidy.log 2>&1 || { grep -v 'warnings* generated\.$$' build/asan/tidy.log; exit 1; }

clean:
	rm -rf build
