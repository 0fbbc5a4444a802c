#!/usr/bin/env bash
# Checks what `cmake --install` and `cpack -G DEB` make of a build: the program with its
# catalogue and device library in a private directory and a working link in bin/, the menu
# entry (valid for desktop-file-validate) and the icons, and a package of the project's version.
# Usage: check-package.sh BUILD_DIR VERSION
set -uo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

# PNG width and height from the IHDR chunk, "WxH".
png_size() {
    od -An -tu1 -j16 -N8 "$1" | awk '{ print $3 * 256 + $4 "x" $7 * 256 + $8 }'
}

check_tree() {
    local root=$1 what=$2
    local bin=$root/bin/zlm-zevuroda private=$root/lib/zlm-zevuroda
    [ -L "$bin" ] || fail "$what: bin/zlm-zevuroda is no link"
    [ "$(readlink -f "$bin")" = "$(readlink -f "$private/zlm-zevuroda")" ] || fail "$what: bin/zlm-zevuroda points elsewhere"
    [ -x "$private/zlm-zevuroda" ] || fail "$what: no program in lib/zlm-zevuroda"
    [ -f "$private/devices.xml" ] || fail "$what: no catalogue beside the program"
    local libraries
    libraries=$(ldd "$bin")
    grep -q "libzlmapi.so.1 => \($root/bin/../lib/zlm-zevuroda\|$private\)/" <<<"$libraries" ||
        fail "$what: the program does not find its device library beside it: $(grep zlmapi <<<"$libraries")"
    ! grep -q 'not found' <<<"$libraries" || fail "$what: libraries not found: $(grep 'not found' <<<"$libraries")"
    [ -x "$root/bin/zlm-devinfo" ] || fail "$what: no zlm-devinfo"
    # The command lives beside the program and reads the same catalogue there.
    [ -L "$root/bin/zlm-upgrade" ] && [ -x "$private/zlm-upgrade" ] || fail "$what: no zlm-upgrade beside the program"
    ! ldd "$root/bin/zlm-upgrade" | grep -q 'not found' || fail "$what: zlm-upgrade does not find its libraries"
    local refused
    refused=$(env -u DISPLAY -u QT_QPA_PLATFORM HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
        "$root/bin/zlm-upgrade" --device 127.0.0.2 --family nosuch --dry-run 2>&1)
    grep -q 'unknown family nosuch; the catalogue has: Kestrion' <<<"$refused" ||
        fail "$what: zlm-upgrade does not read the catalogue beside it: $refused"
    local desktop=$root/share/applications/zlm-zevuroda.desktop
    if [ ! -f "$desktop" ]; then
        fail "$what: no menu entry"
    else
        local problems
        problems=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$problems" ] ||
            fail "$what: desktop-file-validate: $problems"
        grep -qx 'Exec=zlm-zevuroda' "$desktop" && grep -qx 'Icon=zlm-zevuroda' "$desktop" ||
            fail "$what: the menu entry does not start the program with its icon"
    fi
    [ -f "$root/share/icons/hicolor/scalable/apps/zlm-zevuroda.svg" ] || fail "$what: no SVG icon"
    # Bitmaps only from a build that found rsvg-convert.
    if grep -q '^ZLM_RSVG_CONVERT:FILEPATH=/' "$build/CMakeCache.txt"; then
        for size in 16 24 32 48 64 128 256; do
            local png=$root/share/icons/hicolor/${size}x$size/apps/zlm-zevuroda.png
            [ -f "$png" ] && [ "$(png_size "$png")" = "${size}x$size" ] || fail "$what: no ${size}x$size icon"
        done
    fi
}

DESTDIR=$work/install cmake --install "$build" --prefix /opt/zlm >"$work/install.log" 2>&1 ||
    fail "cmake --install: $(cat "$work/install.log")"
check_tree "$work/install/opt/zlm" "cmake --install"

# The package, compressed lightly: the check is about its content, not its size.
if cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip \
    >"$work/cpack.log" 2>&1; then
    deb=$work/package/zlm-zevuroda_${version}_$(dpkg --print-architecture).deb
    if [ ! -f "$deb" ]; then
        fail "no $(basename "$deb"): $(ls "$work/package")"
    else
        [ "$(dpkg-deb -f "$deb" Package)" = zlm-zevuroda ] || fail "package name $(dpkg-deb -f "$deb" Package)"
        [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
        depends=$(dpkg-deb -f "$deb" Depends)
        for package in libqt6widgets6 libcurl4 libevent-2.1-7 libxml2 qt6-qpa-plugins; do
            grep -q "\b$package\b" <<<"$depends" || fail "the package does not depend on $package: $depends"
        done
        dpkg-deb -x "$deb" "$work/unpacked"
        check_tree "$work/unpacked/usr" "package"
    fi
else
    fail "cpack: $(cat "$work/cpack.log")"
fi

[ "$failed" -eq 0 ] && echo "package: every check passed"
exit "$failed"
