#!/usr/bin/env bash
# The installed tree, as a user gets it: installs the build to a fresh
# prefix, checks the layout, builds outside C programs against it (one with
# pkg-config, shared and static, one with find_package), runs them and the
# installed tavldap against a private slapd with an empty environment, and
# checks that the Debian packages share no file with OpenLDAP's.
#
#   install_test.sh BINARY-DIR SOURCE-DIR [--no-packages]
#
# CC, QUV_TEST_CFLAGS (sanitizer flags of the build) and QUV_TEST_LIBS (what
# such a build's programs must also link) come from ctest.
set -euo pipefail

build=$1
source=$2
packages=yes
[ "${3:-}" = --no-packages ] && packages=no
cc=${CC:-cc}
extra_cflags=${QUV_TEST_CFLAGS:-}
extra_libs=${QUV_TEST_LIBS:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/quv-install.XXXXXX")
server_dir=
cleanup() {
  if [ -n "$server_dir" ]; then
    "$source/scripts/test-slapd" --stop "$server_dir" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
expect_file() {
  [ -e "$1" ] || fail "missing $1"
}

# Programs run with only what a shell of a fresh login would have: no
# LD_LIBRARY_PATH, TISDIR, QUVLDAP_CONF or OXR_LDAP_HOME.
clean_env=(env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8)
for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS; do
  [ -n "${!name:-}" ] && clean_env+=("$name=${!name}")
done

# ---- Install to a prefix the build was not configured for ----------------
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
pkglibdir=$(sed -n 's/^QUV_INSTALL_PKGLIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
homedir=$(sed -n 's/^QUV_INSTALL_HOMEDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
home=$prefix${homedir:+/$homedir}

for f in "$libdir/libquvldap.so" "$libdir/libquvldap.so.6" "$libdir/libquvldap.so.6.0.0" "$libdir/libquvldap.a" \
  include/quvldap/ldap.h include/quvldap/lber.h "$libdir/pkgconfig/quvldap.pc" \
  "$libdir/cmake/quvldap/quvldapConfig.cmake" "$libdir/cmake/quvldap/quvldapConfigVersion.cmake" \
  "$pkglibdir/libtav7kemo_64.so" "$pkglibdir/libtav7cms_64.so" "$pkglibdir/libtav7sys_64.so" \
  "$pkglibdir/libtav7ssl_64.so" bin/tavldap bin/tavkdb share/doc/quvldap/README.md \
  share/man/man3/ldap_search.3 share/man/man3/ldap_search_s.3 share/man/man1/tavldap.1 \
  share/man/man5/quvldap.conf.5 share/man/man7/quvldap-env.7; do
  expect_file "$prefix/$f"
done
expect_file "$home/etc/quvldap.conf"
expect_file "$home/codeset/aliases"
[ -e "$prefix/include/ldap.h" ] && fail "ldap.h installed where libldap-dev has its own"
[ "$(readlink "$prefix/$libdir/libquvldap.so")" = libquvldap.so.6 ] || fail "libquvldap.so is not a link to the soname"
# Every plug-in the configuration names is installed.
while read -r keyword type subtype path _; do
  [ "$keyword" = plugin ] || continue
  case $path in "$prefix"/*) ;; *) fail "quvldap.conf names $path outside the prefix" ;; esac
  expect_file "$path"
done < <(grep -v '^#' "$home/etc/quvldap.conf")
grep -q '^plugin sasl PLAIN ' "$home/etc/quvldap.conf" || fail "quvldap.conf names no plug-in for PLAIN"
# Every installed program has its manual page.
for program in "$prefix"/bin/*; do
  expect_file "$prefix/share/man/man1/$(basename "$program").1"
done
# Run paths are relative to each object's own place.
for f in bin/tavldap "$libdir/libquvldap.so.6.0.0" "$pkglibdir/libtav7kemo_64.so"; do
  runpath=$(readelf -d "$prefix/$f" 2>/dev/null | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  case $runpath in '$ORIGIN'*) ;; *) fail "$f has run path '$runpath'" ;; esac
done

# ---- A private slapd with a CA entry ---------------------------------------
suffix="dc=install,dc=test"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Install Test CA" -keyout "$work/ca.key" -outform DER -out "$work/ca.der" 2>/dev/null
cat >"$work/ca.ldif" <<LDIF
dn: cn=Install Test CA,$suffix
objectClass: organizationalRole
objectClass: pkiCA
cn: Install Test CA
cACertificate;binary:: $(base64 -w0 "$work/ca.der")
LDIF
eval "$("$source/scripts/test-slapd" --env --suffix "$suffix" --ldif "$work/ca.ldif")"
server_dir=$QUV_SLAPD_DIR

pkgconfig_env=(env PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig")
run_search() {
  local program=$1
  if ! "${clean_env[@]}" "$program" 127.0.0.1 "$QUV_SLAPD_PORT" "$QUV_SLAPD_ROOT_DN" \
    "$QUV_SLAPD_ROOT_PASSWORD_FILE" "$suffix" >"$work/out" 2>&1; then
    fail "$(basename "$program") against slapd:"
    sed 's/^/    /' "$work/out"
  fi
}

# ---- pkg-config: shared, then static ----------------------------------------
# The static program goes into the tree's bin directory, where a program
# linked with the archive finds the installation from its own place.
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror $extra_cflags -o "$work/search_shared" "$source/tests/install/search.c" \
  $("${pkgconfig_env[@]}" pkg-config --cflags --libs quvldap) -Wl,-rpath,"$prefix/$libdir" $extra_libs
run_search "$work/search_shared"
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Werror $extra_cflags -o "$prefix/bin/search_static" "$source/tests/install/search.c" \
  $("${pkgconfig_env[@]}" pkg-config --cflags quvldap) "$prefix/$libdir/libquvldap.a" \
  $("${pkgconfig_env[@]}" pkg-config --static --libs-only-l quvldap | sed 's/-lquvldap//') $extra_libs
readelf -d "$prefix/bin/search_static" | grep -q 'NEEDED.*libquvldap' && fail "the static program needs libquvldap.so"
run_search "$prefix/bin/search_static"

# ---- The classic-API programs against the installed headers ------------------
# The compatibility programs (run against slapd beside libldap by the compat
# tests) build unchanged from the installed tree alone.
for program in search_print async_messages ber_codec compare starttls; do
  # shellcheck disable=SC2046
  "$cc" -std=c99 -Wall -Wextra -Werror $extra_cflags -o "$work/compat_$program" "$source/tests/compat/$program.c" \
    $("${pkgconfig_env[@]}" pkg-config --cflags --libs quvldap) -Wl,-rpath,"$prefix/$libdir" $extra_libs ||
    fail "tests/compat/$program.c does not build against the installed headers"
done

# ---- find_package ------------------------------------------------------------
cmake -S "$source/tests/install/consumer" -B "$work/consumer" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$extra_cflags" -DCMAKE_EXE_LINKER_FLAGS="$extra_cflags $extra_libs" \
  -DSEARCH_SOURCE="$source/tests/install/search.c" >"$work/consumer.log" 2>&1 ||
  { fail "find_package project does not configure"; cat "$work/consumer.log"; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  { fail "find_package project does not build"; cat "$work/consumer.log"; }
[ -x "$work/consumer/search_cmake" ] && run_search "$work/consumer/search_cmake"

# ---- The installed tavldap ---------------------------------------------------
tavldap=("${clean_env[@]}" "$prefix/bin/tavldap" --host 127.0.0.1 --port "$QUV_SLAPD_PORT")
"${tavldap[@]}" --bind-dn "$QUV_SLAPD_ROOT_DN" --password-file "$QUV_SLAPD_ROOT_PASSWORD_FILE" validate \
  >"$work/tavldap.out" 2>&1 || { fail "tavldap validate"; cat "$work/tavldap.out"; }
want=$(sha256sum "$work/ca.der" | cut -d' ' -f1)
"${tavldap[@]}" ca-certs "cn=Install Test CA,$suffix" >"$work/tavldap.out" 2>&1 || fail "tavldap ca-certs"
grep -q "sha256=$want" "$work/tavldap.out" || { fail "tavldap ca-certs did not return the CA certificate"; cat "$work/tavldap.out"; }
"${tavldap[@]}" crls "cn=No Such CA,$suffix" >"$work/tavldap.out" 2>&1 && fail "tavldap crls of a missing entry succeeded"
"${tavldap[@]}" --error-mode 1 crls "cn=No Such CA,$suffix" >"$work/tavldap.out" 2>&1 ||
  { fail "tavldap --error-mode 1 crls of a missing entry"; cat "$work/tavldap.out"; }
"${tavldap[@]}" user-certs "$suffix" >"$work/tavldap.out" 2>&1 || { fail "tavldap user-certs"; cat "$work/tavldap.out"; }
{ "${clean_env[@]}" "$prefix/bin/tavkdb" 2>&1 || true; } | grep -q "^usage: tavkdb" || fail "tavkdb does not start"

# ---- The installed quvldap tool, when it is built ------------------------------
if [ -x "$prefix/bin/quvldap" ]; then
  "${clean_env[@]}" "$prefix/bin/quvldap" search -x -H "ldap://127.0.0.1:$QUV_SLAPD_PORT" -D "$QUV_SLAPD_ROOT_DN" \
    -y "$QUV_SLAPD_ROOT_PASSWORD_FILE" -b "$suffix" -s base "(objectClass=*)" dn >"$work/quvldap.out" 2>&1 ||
    { fail "quvldap search"; cat "$work/quvldap.out"; }
  grep -q "^dn: $suffix\$" "$work/quvldap.out" || { fail "quvldap search did not print the base entry"; cat "$work/quvldap.out"; }
fi

# ---- Debian packages ----------------------------------------------------------
if [ "$packages" = yes ]; then
  if "$source/scripts/package" --out "$work/debs" >"$work/package.log" 2>&1; then
    for deb in "$work"/debs/*.deb; do
      dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|; s| -> .*||'
    done | sort >"$work/ours"
    dpkg -L libldap-dev ldap-utils libldap-2.5-0 libldap-common 2>/dev/null | sort -u >"$work/theirs"
    comm -12 "$work/ours" "$work/theirs" | while read -r path; do
      [ -d "$path" ] || echo "$path"
    done >"$work/shared"
    [ -s "$work/shared" ] && { fail "files also in OpenLDAP's packages:"; cat "$work/shared"; }
    [ -s "$work/ours" ] || fail "the packages hold no files"
  else
    fail "scripts/package"
    tail -n 40 "$work/package.log"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "install test passed"
