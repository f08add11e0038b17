# Kovra: `make test` sets up a fresh Debian 12 machine, builds with the
# sanitizers and runs every test; `make run`, `make bench`, `make package` and
# `make fuzz` build their own trees so that none of them mixes flags with
# another.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: test build bootstrap bench fuzz clean run package

bootstrap:
	@scripts/bootstrap

build: bootstrap
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOVRA_SANITIZE=ON
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

# The desktop application as a user meets it (a release build) against a
# development server with the demo data, all of it in a scratch folder;
# closing the window stops the server.
run: bootstrap
	cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_TESTS=OFF
	cmake --build build-run -j $(JOBS) --target kovra-desktop devserver
	scripts/run-desktop build-run

# The Debian package, from a release tree of its own built with Debian's
# hardening flags: build-package/kovra-desktop_0.1.0_<arch>.deb, then
# lintian, which fails it on any error.
package: export DEB_BUILD_MAINT_OPTIONS = hardening=+all
package: bootstrap
	cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_TESTS=OFF \
	  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
	  -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build build-package -j $(JOBS) --target kovra-desktop kovra_packaging
	cd build-package && cpack -G DEB
	lintian --fail-on error --info build-package/kovra-desktop_0.1.0_*.deb

bench: bootstrap
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_BENCH=ON -DKOVRA_TESTS=OFF
	cmake --build build-release -j $(JOBS)
	scripts/run-benchmarks build-release

fuzz: bootstrap
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVRA_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
	cmake --build build-fuzz -j $(JOBS)
	scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-run build-release build-fuzz build-package
