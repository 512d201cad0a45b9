# Debian packages, by use. Sourced by demo.sh and test.sh.
BUILD_PACKAGES="build-essential cmake pkg-config git libslirp-dev libglib2.0-dev libseccomp-dev"
RUN_PACKAGES="iproute2 util-linux busybox"
TEST_PACKAGES="cppcheck gdb valgrind libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev socat iperf3 groff-base man-db procps debhelper dpkg-dev fakeroot lintian ethtool nftables tcpdump openssh-server openssh-client"
