# Top-level entry points: make, make test, make demo, make bench.
BUILD      := build
TESTBUILD  := build/asan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
DEPS       := cmake g++ libtsan2 make pkg-config libgtest-dev libgmock-dev libncurses-dev libasound2-dev libssl-dev tmux dpkg-dev man-db groff-base clang libclang-rt-14-dev libmosquitto-dev mosquitto mosquitto-clients openssl ser2net git openssh-client openssh-server libcpp-httplib-dev libargon2-dev libcrypt-dev chromium chromium-driver python3-selenium
DEMO       := $(BUILD)/demo
FUZZBUILD  := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 3
SUITES     ?=
# ThreadSanitizer: a build of its own for the tests of the threads
# (the MQTT client, the sound card's sink, the vault's worker, the shop page), run by `make test`.
TSANBUILD  := build/tsan
TSAN_TESTS := ^(Mqtt|Tone|Vault|Shop)


.PHONY: all deps test tsan-test demo demo-mqtt demo-vault bench docs fuzz fuzz-build fuzz-smoke clean

all:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDAR_TESTS=OFF
	cmake --build $(BUILD) -j $(JOBS)

# Installs what the build needs when it can (root with apt-get), else says what is missing.
deps:
	@missing=""; for p in $(DEPS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null; then \
	    echo "installing:$$missing"; \
	    DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; \
	  else echo "missing Debian packages:$$missing (install them with apt-get)"; exit 1; fi; \
	fi

test: deps
	cmake -S . -B $(TESTBUILD) -DCMAKE_BUILD_TYPE=Debug -DVELDAR_SANITIZE=ON -DVELDAR_BENCH=OFF
	cmake --build $(TESTBUILD) -j $(JOBS)
	cd $(TESTBUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)
	$(MAKE) tsan-test
	$(MAKE) fuzz-smoke

# Reports go to files, so that those of a station the tests run in tmux are
# seen too; any report fails the run and is shown.
tsan-test: deps
	cmake -S . -B $(TSANBUILD) -DCMAKE_BUILD_TYPE=Debug -DVELDAR_TSAN=ON -DVELDAR_BENCH=OFF
	cmake --build $(TSANBUILD) -j $(JOBS) --target veldar_tests
	rm -rf $(TSANBUILD)/reports && mkdir -p $(TSANBUILD)/reports
	cd $(TSANBUILD) && TSAN_OPTIONS="log_path=$(CURDIR)/$(TSANBUILD)/reports/tsan" \
	  ctest -R '$(TSAN_TESTS)' --output-on-failure -j $(JOBS); status=$$?; \
	  if ls reports/tsan.* >/dev/null 2>&1; then cat reports/tsan.*; exit 1; fi; exit $$status

# Fuzz targets: clang++ with libFuzzer, AddressSanitizer and UBSan, in a build
# folder of their own. `make fuzz` runs each for FUZZ_SECONDS; the smoke run
# that `make test` ends with gives each a few seconds from its seeds.
fuzz-build: deps
	cmake -S . -B $(FUZZBUILD) -DCMAKE_CXX_COMPILER=clang++ -DVELDAR_FUZZ=ON \
	  -DVELDAR_TESTS=OFF -DVELDAR_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZBUILD) -j $(JOBS) --target veldar_fuzzers

fuzz: fuzz-build
	fuzz/run.sh $(FUZZBUILD) $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	fuzz/run.sh $(FUZZBUILD) $(FUZZ_SMOKE_SECONDS) smoke

# The shop on one machine: the vault, two stations (four simulated NCs), the
# office and the shop page (docs/vault.md, docs/shop.md).
demo: deps all
	@tools/demo.sh $(BUILD) $(DEMO) $(if $(MQTT),--mqtt)

# The vault alone, without the shop page: two stations' clones, an office, one NC.
demo-vault: deps all
	@tools/demo_vault.sh $(BUILD) $(DEMO)

# One station without a vault, a broker of its own, the topics shown updating with mosquitto_sub.
demo-mqtt: deps all
	@tools/demo.sh $(BUILD) $(DEMO) --mqtt

bench: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELDAR_TESTS=OFF -DVELDAR_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)
	$(BUILD)/veldar_bench $(SUITES)

# The configuration reference comes from the code's own key table.
docs: all
	$(BUILD)/veldar_configref > docs/configuration.md

clean:
	rm -rf $(BUILD)
