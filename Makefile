# Front door: `make run` starts the daemon, `make test` runs every test. Both install what is missing first.
PRESET ?= release
BUILD := build/$(PRESET)

.PHONY: setup configure build run test test-asan test-tsan bench format clean

setup:
	@./scripts/setup.sh

configure: setup
	@[ -f $(BUILD)/build.ninja ] || cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build --preset $(PRESET)

run: build
	./$(BUILD)/src/tavik-usb-helper

test: build
	ctest --preset $(PRESET) -j $(shell nproc)

test-asan:
	$(MAKE) test PRESET=asan

test-tsan:
	$(MAKE) test PRESET=tsan

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

format:
	clang-format -i $$(git ls-files '*.h' '*.cc')

clean:
	rm -rf build
