# The two set-up commands of the README, and a few conveniences.
#   make run   install what is missing, build, prepare ./devroot (SD card in, touch calibration,
#              the example's web project) and start the controller on it; a root without an
#              application gets the example application downloaded
#   make test  install what is missing, build with ASan+UBSan, run every test
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
ROOT  ?= $(CURDIR)/devroot
# The application `make run` downloads into a fresh root (EXAMPLE= for none),
# and where the ports below 1024 go (80 -> 8080, 443 -> 8443, 502 -> 8502).
EXAMPLE   ?= examples/first
PORT_BASE ?= 8000

DEPS := cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
        ccache imagemagick zlib1g-dev libmodbus-dev mbpoll fonts-dejavu-core libpixman-1-dev \
        iproute2 procps psmisc python3-ephem libjpeg62-turbo-dev libjpeg-turbo-progs strace \
        mosquitto mosquitto-clients libmosquitto-dev python3-aiosmtpd openssl libssl3 \
        libtommath-dev libssl-dev curl tesseract-ocr dnsmasq-base ethtool lftp socat \
        python3-pymodbus unzip
# Only for `make bench` and `make fuzz`.
BENCH_DEPS := wrk nginx-light vsftpd
FUZZ_DEPS := clang libclang-rt-14-dev
# The IEC runtime's SNMP plug-in tests (net-snmp's agent library, snmpget).
DEPS += libsnmp-dev snmp
# The IEC XML tests' reader (xmllint) and the XML benchmark's reference (libxml2).
DEPS += libxml2-utils libxml2-dev
# The wire tests' capture (dumpcap) and dissectors.
DEPS += tshark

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

# The simulated device as a person uses it: the SD card in, a touch
# calibration whose raw values are the screen's pixels (so `tap` works from
# the first start), the example's web project and a self-signed certificate
# on the card. A root without an application yet gets the example
# application downloaded once the controller answers on its USB port.
# A root another controller runs on is refused before anything is built.
# The controller runs as a job of its own in the terminal's foreground (a
# shell with job control around it): Ctrl-C reaches it alone, and `make run`
# ends with status 0.
# BIN: where the built programs are; RUN_BUILD: the target that builds them
# (empty: use BIN as it is).
BIN       ?= build/release
RUN_BUILD ?= build-release
run:
	@lock=$(ROOT)/sim/panel.lock; pid=$$(cat $$lock 2>/dev/null); \
	if [ -n "$$pid" ] && [ "$$(cat /proc/$$pid/comm 2>/dev/null)" = panel ]; then \
	  echo "make run: a controller (process $$pid) runs on $(ROOT): stop it first, or use make run ROOT=<another folder>" >&2; \
	  exit 1; fi
	@$(if $(RUN_BUILD),$(MAKE) --no-print-directory $(RUN_BUILD))
	@mkdir -p $(ROOT)/sys/block/mmcblk0 $(ROOT)/dev $(ROOT)/mnt/cfg $(ROOT)/mnt/USB0 $(ROOT)/sim
	@touch $(ROOT)/dev/mmcblk0p1
	@if [ ! -e $(ROOT)/mnt/cfg/cal.dta ]; then \
	  printf '\x20\x03\0\0\xe0\x01\0\0\0\0\0\0\0\0\0\0\x20\x03\0\0\xe0\x01\0\0' > $(ROOT)/mnt/cfg/cal.dta; \
	  echo "touch calibration: 800 x 480 raw, one to one ($(ROOT)/mnt/cfg/cal.dta)"; fi
	@if [ -n "$(EXAMPLE)" ] && [ -d $(EXAMPLE)/web/Dravo ] && [ ! -e $(ROOT)/mnt/USB0/Dravo ]; then \
	  cp -rL $(EXAMPLE)/web/Dravo $(ROOT)/mnt/USB0/ && echo "web project: $(EXAMPLE)/web/Dravo on the card"; fi
	@if [ ! -e $(ROOT)/mnt/USB0/server.pem ]; then \
	  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=panel -keyout $(ROOT)/sim/key.pem \
	    -out $(ROOT)/sim/cert.pem 2>/dev/null && cat $(ROOT)/sim/cert.pem $(ROOT)/sim/key.pem > $(ROOT)/mnt/USB0/server.pem \
	  && rm -f $(ROOT)/sim/cert.pem $(ROOT)/sim/key.pem && echo "certificate: $(ROOT)/mnt/USB0/server.pem"; fi
	@echo "web HMI http://127.0.0.1:$$(( $(PORT_BASE) + 80 ))/ https://127.0.0.1:$$(( $(PORT_BASE) + 443 ))/," \
	  "Modbus TCP 127.0.0.1 port $$(( $(PORT_BASE) + 502 ))"
	@export PANEL_ROOT=$(ROOT) PANEL_PORT_BASE=$(PORT_BASE); rm -f $(ROOT)/sim/ttyGS0; \
	if [ -n "$(EXAMPLE)" ] && [ ! -e $(ROOT)/mnt/cfg/ladder.pgm ]; then \
	  ( for i in $$(seq 100); do [ -e $(ROOT)/sim/ttyGS0 ] && break; sleep 0.1; done; \
	    $(BIN)/appbuild download $(EXAMPLE)/app.txt $(ROOT)/sim/ttyGS0 \
	      || echo "the example application was not downloaded (see above)" ) & dl=$$!; fi; \
	[ -t 0 ] && jobs=-m; bash $$jobs -c 'if :; then $(BIN)/panel; fi'; rc=$$?; \
	[ -n "$$dl" ] && kill $$dl 2>/dev/null; [ $$rc = 130 ] && rc=0; exit $$rc

build-test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPANEL_SANITIZE=ON -DPANEL_TEST_SEED=$(SEED)
	cmake --build build/test -j $(JOBS)

# Every test binary runs whole (the longest in a few shards), its tests
# shuffled with a fixed seed; repeat a failure with --gtest_random_seed=SEED.
# One subsystem alone: cd build/test && ctest -L ladder
SEED ?= 2718
test: build-test
	cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

bench: bench-deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPANEL_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench_*; do echo "== $$b"; $$b; done
	@echo "== bench/web_servers.py"; unshare -n python3 bench/web_servers.py build/bench

# The libFuzzer targets, built with clang; run one on its seed corpus, e.g.
# build/fuzz/fuzz_cmd_packets -max_total_time=60 fuzz/corpus/cmd_packets
fuzz: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPANEL_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) --target fuzz_all

clean:
	rm -rf build
