# Front door: `make run` starts the daemon, `make test` runs every test. Both install what is
# missing first. `make` alone lists the targets.
PRESET ?= release
BUILD := build/$(PRESET)
PROGRAMS := tavik-usb-helper tavik-client tavik-usb-sim tavik-net-helper

.PHONY: help setup configure build programs run test test-asan test-tsan bench package format clean

help:
	@echo "make run        build the daemon and its tools, run the daemon in the foreground"
	@echo "make test       build everything, run the whole test suite (ctest, every core)"
	@echo "make test-asan  the same under AddressSanitizer and UBSan; make test-tsan: ThreadSanitizer"
	@echo "make programs   build only the daemon, tavik-client, tavik-usb-sim and tavik-net-helper"
	@echo "make build      build everything: programs, tests, benchmarks"
	@echo "make bench      build, then print every benchmark's figures"
	@echo "make package    build the Debian package (build/<preset>/tavik-usb-helper_*.deb)"
	@echo "make setup      install the missing Debian packages for everything (scripts/setup.sh)"
	@echo "make format     clang-format every C++ file"
	@echo "make clean      remove build/"
	@echo "PRESET=release|debug|asan|tsan picks the build (now: $(PRESET), in $(BUILD))"

# What setup installs: `make run` and `make programs` only what building and running need.
SETUP_FOR ?= test
run programs: SETUP_FOR = run

setup:
	@./scripts/setup.sh $(SETUP_FOR)

configure: setup
	@[ -f $(BUILD)/build.ninja ] || cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build --preset $(PRESET)

programs: configure
	cmake --build --preset $(PRESET) --target $(PROGRAMS)

run: programs
	@./scripts/run-daemon.sh $(BUILD)

test: build
	ctest --preset $(PRESET) -j $(shell nproc)

test-asan:
	$(MAKE) test PRESET=asan

test-tsan:
	$(MAKE) test PRESET=tsan

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

package: configure
	cmake --build --preset $(PRESET) --target $(PROGRAMS) man_pages package_docs
	cd $(BUILD) && cpack -G DEB

format:
	clang-format -i $$(git ls-files '*.h' '*.cc')

clean:
	rm -rf build
