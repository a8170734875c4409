# The two set-up commands of the README, and a few conveniences.
#   make run   install what is missing, build, prepare ./devroot (SD card in) and start the controller on it
#   make test  install what is missing, build with ASan+UBSan, run every test
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
ROOT  ?= $(CURDIR)/devroot

DEPS := cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
        ccache imagemagick zlib1g-dev libmodbus-dev mbpoll fonts-dejavu-core libpixman-1-dev \
        iproute2 procps psmisc python3-ephem libjpeg62-turbo-dev libjpeg-turbo-progs strace \
        mosquitto mosquitto-clients libmosquitto-dev python3-aiosmtpd openssl libssl3 \
        libtommath-dev libssl-dev curl tesseract-ocr dnsmasq-base ethtool lftp socat \
        python3-pymodbus
# Only for `make bench` and `make fuzz`.
BENCH_DEPS := wrk nginx-light vsftpd
FUZZ_DEPS := clang libclang-rt-14-dev
# The IEC runtime's SNMP plug-in tests (net-snmp's agent library, snmpget).
DEPS += libsnmp-dev snmp
# The IEC XML tests' reader (xmllint) and the XML benchmark's reference (libxml2).
DEPS += libxml2-utils libxml2-dev

.PHONY: run test deps bench-deps fuzz-deps build-release build-test bench fuzz clean

install = missing=""; for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

deps:
	@$(call install,$(DEPS))

bench-deps: deps
	@$(call install,$(BENCH_DEPS))

fuzz-deps: deps
	@$(call install,$(FUZZ_DEPS))

build-release: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPANEL_TESTS=OFF
	cmake --build build/release -j $(JOBS)

run: build-release
	mkdir -p $(ROOT)/sys/block/mmcblk0 $(ROOT)/dev
	touch $(ROOT)/dev/mmcblk0p1
	PANEL_ROOT=$(ROOT) ./build/release/panel

build-test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPANEL_SANITIZE=ON
	cmake --build build/test -j $(JOBS)

# Every test binary also runs once whole in one process, its tests shuffled with
# a fixed seed (printed; repeat a failure with --gtest_random_seed=SEED).
SEED ?= 2718

test: build-test
	cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)
	@cd build/test && for t in test_*; do [ -x "$$t" ] && [ -f "$$t" ] || continue; \
	  echo "== $$t shuffled in one process, seed $(SEED)"; \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ./$$t --gtest_shuffle --gtest_random_seed=$(SEED) --gtest_brief=1 || exit 1; done

bench: bench-deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPANEL_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench_*; do echo "== $$b"; $$b; done

# The libFuzzer targets, built with clang; run one on its seed corpus, e.g.
# build/fuzz/fuzz_cmd_packets -max_total_time=60 fuzz/corpus/cmd_packets
fuzz: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPANEL_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) --target fuzz_all

clean:
	rm -rf build
