#!/usr/bin/env bash
# `make dist`: the release archive dist/lumio-<version>-linux-x86_64.tar.gz,
# which runs on a machine that has nothing but glibc.
#
# Built in build-dist/ (cmake -DLUMIO_DIST=ON, see cmake/dist.cmake): the
# C++ runtime, SQLite and libxcrypt are linked in; every other shared library
# the executable loads (read from ldd, so a library added later comes along
# without a change here) is copied into lib/ beside it, found through the run
# path $ORIGIN/lib. Only glibc's own libraries stay with the system.
#
# The archive holds:
#   lumio-<version>-linux-x86_64/
#     lumio                  the stripped executable, web client compiled in
#     lumio-setup -> lumio   the installer's name
#     lib/                   the bundled libraries, lib/mariadb/plugin the
#                            MariaDB client's authentication plugins,
#                            lib/SHA256SUMS their list (checked by the installer)
#     licenses/              the copyright files of everything bundled or linked in
#     README
# The debug information goes to dist/lumio-<version>-linux-x86_64.debug,
# beside the archive (kept for crash reports, linked by .gnu_debuglink).
#
# The version is the build stamp that `lumio -v` prints and the commit,
# with "-dirty" when tracked files have uncommitted changes.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build_dir="${DIST_BUILD_DIR:-build-dist}"
out_dir="${DIST_OUT_DIR:-dist}"
jobs="${JOBS:-$(nproc)}"

die() {
  echo "dist: $*" >&2
  exit 1
}

# glibc's own libraries: the only ones a target system must provide.
system_libs=(
  linux-vdso.so.1 ld-linux-x86-64.so.2 libc.so.6 libm.so.6 libmvec.so.1 libpthread.so.0 libdl.so.2
  librt.so.1 libresolv.so.2 libutil.so.1 libanl.so.1 libnsl.so.1 libBrokenLocale.so.1 libc_malloc_debug.so.0
  libthread_db.so.1 libnss_files.so.2 libnss_dns.so.2 libnss_compat.so.2 libnss_hesiod.so.2
)
is_system() {
  local name=$1 s
  for s in "${system_libs[@]}"; do [[ "$name" == "$s" ]] && return 0; done
  return 1
}

for tool in git cmake ninja objcopy strip readelf ldd dpkg-query sha256sum tar mariadb_config; do
  command -v "$tool" >/dev/null || die "$tool not found (run: make deps)"
done

# --- version -----------------------------------------------------------------
rev=$(git rev-parse --short=10 HEAD) || die "not a git checkout"
dirty=""
if [[ -n "$(git status --porcelain --untracked-files=no)" ]]; then
  dirty="-dirty"
  echo "dist: warning: the tree has uncommitted changes; the version is marked -dirty" >&2
fi

# --- build -------------------------------------------------------------------
# DIST_REUSE_WEB=1 takes website/dist as it is (the test run has just built it).
[[ "${DIST_REUSE_WEB:-0}" == 1 && -f website/dist/index.html ]] || bash scripts/build-web.sh
[[ -f website/dist/index.html ]] || die "website/dist/index.html missing: the web client did not build"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIO_DIST=ON >/dev/null
cmake --build "$build_dir" -j "$jobs" --target lumio
exe="$build_dir/lumio"

stamp=$("$exe" -v | sed -n 's/^version: //p')
[[ -n "$stamp" ]] || die "$exe -v printed no version line"
version="$stamp-$rev$dirty"
name="lumio-$version-linux-x86_64"
echo "dist: version $version"

rpath=$(readelf -d "$exe" | sed -n 's/.*(RPATH).*\[\(.*\)\]/\1/p')
[[ "$rpath" == '$ORIGIN/lib' ]] || die "$exe has run path '$rpath', expected \$ORIGIN/lib (DT_RPATH): was build-dist configured with -DLUMIO_DIST=ON?"

# --- stage -------------------------------------------------------------------
mkdir -p "$out_dir"
stage="$out_dir/.stage"
rm -rf "$stage"
top="$stage/$name"
mkdir -p "$top/lib/mariadb/plugin" "$top/licenses"

debug_file="$out_dir/$name.debug"
objcopy --only-keep-debug "$exe" "$debug_file"
chmod 0644 "$debug_file"
strip --strip-all -o "$top/lumio" "$exe"
# Only the file name is recorded: a debugger finds it beside the executable
# or in its debug directory.
(cd "$out_dir" && objcopy --add-gnu-debuglink="$name.debug" ".stage/$name/lumio")
chmod 0755 "$top/lumio"
ln -s lumio "$top/lumio-setup"

plugin_src=$(mariadb_config --plugindir)
[[ -d "$plugin_src" ]] || die "MariaDB client plugin directory $plugin_src missing (Debian package libmariadb3)"
cp -L "$plugin_src"/*.so "$top/lib/mariadb/plugin/"

# Every library that the executable and the plugins load, by soname, with
# the file that the build machine resolves it to.
declare -A bundled=()
collect() {
  local file=$1 line soname path
  while IFS= read -r line; do
    if [[ "$line" == *"not found"* ]]; then
      die "$file: $(echo "$line" | xargs) on the build machine"
    fi
    [[ "$line" == *" => "* ]] || continue
    soname=$(echo "$line" | awk '{print $1}')
    path=$(echo "$line" | awk '{print $3}')
    is_system "$soname" && continue
    bundled[$soname]=$path
  done < <(ldd "$file")
}
collect "$exe"
for p in "$top"/lib/mariadb/plugin/*.so; do collect "$p"; done

for soname in "${!bundled[@]}"; do
  src=${bundled[$soname]}
  # A library with its own DT_RUNPATH would ignore the executable's run path
  # for its dependencies and look for them on the system.
  if readelf -d "$src" | grep -q '(RUNPATH)'; then
    die "$src carries DT_RUNPATH; its dependencies would not be found in lib/"
  fi
  cp -L "$src" "$top/lib/$soname"
  chmod 0644 "$top/lib/$soname"
done
chmod 0644 "$top"/lib/mariadb/plugin/*.so

(cd "$top/lib" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum >SHA256SUMS)

# --- licence notices ---------------------------------------------------------
# The Debian package of each file that ends up in the archive: the bundled
# libraries, the static archives linked in, the header-only libraries
# compiled in.
declare -A packages=()
# dpkg knows a file under one name only: /lib or /usr/lib (merged /usr),
# the link or its target.
add_owner() {
  local f=$1 real c pkg=""
  real=$(readlink -f "$f")
  for c in "$f" "$real" "${f#/usr}" "${real#/usr}" "/usr$f" "/usr$real"; do
    pkg=$(dpkg-query -S "$c" 2>/dev/null | head -n1 | cut -d: -f1) && [[ -n "$pkg" ]] && break
    pkg=""
  done
  [[ -n "$pkg" ]] || die "no Debian package owns $f (its licence notice cannot be found)"
  packages[$pkg]=1
}
for soname in "${!bundled[@]}"; do add_owner "${bundled[$soname]}"; done
for p in "$plugin_src"/*.so; do add_owner "$p"; done
for f in "$(g++ -print-file-name=libstdc++.a)" "$(g++ -print-file-name=libgcc.a)" \
  /usr/lib/x86_64-linux-gnu/libsqlite3.a /usr/lib/x86_64-linux-gnu/libcrypt.a \
  /usr/include/fmt/format.h /usr/include/toml++/toml.h /usr/include/nlohmann/json.hpp \
  /usr/include/boost/version.hpp /usr/include/tl/expected.hpp; do
  add_owner "$f"
done
for pkg in "${!packages[@]}"; do
  copyright="/usr/share/doc/$pkg/copyright"
  [[ -f "$copyright" ]] || die "$copyright missing (licence notice of the bundled package $pkg)"
  cp -L "$copyright" "$top/licenses/$pkg.copyright"
done
# The web client's run-time packages (compiled into the executable).
if [[ -d website/node_modules ]]; then
  mkdir -p "$top/licenses/web"
  while IFS= read -r dir; do
    [[ "$dir" == "$root/website" ]] && continue
    pkg=$(basename "$dir")
    [[ "$(basename "$(dirname "$dir")")" == @* ]] && pkg="$(basename "$(dirname "$dir")")__$pkg"
    for lic in "$dir"/LICEN[CS]E* "$dir"/license* "$dir"/COPYING*; do
      [[ -f "$lic" ]] && { cp "$lic" "$top/licenses/web/$pkg.txt"; break; }
    done
  done < <(cd website && npm ls --omit=dev --all --parseable 2>/dev/null | sort -u)
fi

# --- glibc floor -------------------------------------------------------------
# The highest glibc symbol version any file of the archive needs. The archive
# promises glibc 2.35 (Ubuntu 22.04); a file needing more stops the script
# with the symbols that raised it.
glibc_max=2.35
glibc_floor=$(find "$top" -type f \( -name lumio -o -name '*.so*' \) -print0 |
  xargs -0 objdump -T 2>/dev/null | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -n1)
if [[ "$(printf '%s\n%s\n' "$glibc_floor" "$glibc_max" | sort -V | tail -n1)" != "$glibc_max" ]]; then
  while IFS= read -r -d '' f; do
    objdump -T "$f" 2>/dev/null | grep -o '(GLIBC_[0-9.]*) *[^ ]*$' | tr -d '()' | while read -r v sym; do
      v=${v#GLIBC_}
      [[ "$(printf '%s\n%s\n' "$v" "$glibc_max" | sort -V | tail -n1)" != "$glibc_max" ]] &&
        echo "dist: ${f#"$top"/} needs $sym from glibc $v" >&2
      true
    done
  done < <(find "$top" -type f \( -name lumio -o -name '*.so*' \) -print0)
  die "the archive needs glibc $glibc_floor, more than $glibc_max (the files' highest symbols above)"
fi

cat >"$top/README" <<EOF
lumio $version (linux x86_64)
数据库 Web 管理工具：在浏览器里管理 MySQL/MariaDB、PostgreSQL 与 Redis。

系统要求：x86_64 Linux，glibc $glibc_floor 或更新；以 systemd 服务运行。
除 glibc 外所需的库都在 lib/ 中，不需要安装任何其它软件包。

直接运行（当前目录下生成 config/main.toml，端口以 [server] listen 为准）：
  ./lumio
查看版本：
  ./lumio -v
安装为 systemd 服务（默认装到 /opt/lumio，连同 lib/ 一起复制）：
  sudo ./lumio-setup install [-d 安装目录] [-y]
卸载（删除整个安装目录，含配置与数据）：
  sudo ./lumio-setup uninstall [-d 安装目录]

lib/SHA256SUMS 列出随附的库，安装前逐个核对；缺少或损坏时拒绝安装。
licenses/ 中是随附与编入的第三方组件的版权与许可声明。
调试符号另见同名的 .debug 文件（不在本压缩包中），用于分析崩溃报告。
EOF

# --- archive -----------------------------------------------------------------
archive="$out_dir/$name.tar.gz"
tar -C "$stage" --owner=0 --group=0 --numeric-owner --sort=name -czf "$archive.tmp" "$name"
mv "$archive.tmp" "$archive"
rm -rf "$stage"

size=$(stat -c %s "$archive")
echo "dist: $archive ($((size / 1024)) KiB, ${#bundled[@]} bundled libraries, needs glibc >= $glibc_floor)"
echo "dist: debug information in $debug_file"
if ((size >= 20 * 1024 * 1024)); then
  echo "dist: warning: the archive is 20 MiB or more" >&2
fi
