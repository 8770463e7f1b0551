# The project's front door. `make test` and `make demo` are the whole set-up.
BUILD   ?= build
ASAN    ?= build-asan
JOBS    ?= 2
PREFIX  ?= /usr/local
CMAKE_FLAGS ?=

.PHONY: all deps build test unit asan demo demo-stop bench install package fuzz format format-check clean

all: build

deps:
	scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Everything: unit and integration tests (the CTest fixture starts and stops a private
# cluster), then the unit and integration tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer.
test: deps
	$(MAKE) build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) asan

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

# The unit and the integration tests (their own private cluster) with the test programs, the
# agent and the tool built with AddressSanitizer + UndefinedBehaviorSanitizer; leaks fail too.
# The slow admission tests and the package check stay out of this pass.
asan:
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTROLEN_SANITIZE=ON -DOSTROLEN_INTEGRATION=ON
	cmake --build $(ASAN) -j $(JOBS) --target unit_tests integration_tests
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) -L 'unit|integration'

demo: deps
	$(MAKE) build
	scripts/demo.sh

demo-stop:
	scripts/pgcluster.sh stop --state $(BUILD)/pgcluster-demo.env

bench: deps
	cmake -S . -B $(BUILD) -G Ninja -DOSTROLEN_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	scripts/bench.sh $(BUILD)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package (CPack): $(BUILD)/ostrolen_<version>_<arch>.deb
package: build
	cmake --build $(BUILD) -j $(JOBS) --target package

fuzz:
	scripts/fuzz.sh

FORMAT_FILES = find src tests bench fuzz \( -name '*.cpp' -o -name '*.hpp' \) -print0

format:
	$(FORMAT_FILES) | xargs -0 clang-format -i

# Fails on any file that `make format` would change (the repository's .clang-format).
format-check:
	$(FORMAT_FILES) | xargs -0 clang-format --dry-run -Werror

clean:
	rm -rf $(BUILD) $(ASAN) build-fuzz
