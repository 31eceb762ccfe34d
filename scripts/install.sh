#!/bin/sh
# Installs quillhart into the layout that `quillhart update` maintains, from a
# built program or a release archive (quillhart-<version>-<target>.tar.gz):
#
#   <root>/versions/<version>/quillhart   the program of each version
#   <root>/current, <root>/previous       the active and the previous version
#   <link> -> <root>/versions/<version>/quillhart
#
# The root is QUILLHART_INSTALL_ROOT (default ~/.local/share/quillhart); the
# command link is ~/.local/bin/quillhart unless --link names another absolute
# path, which is then recorded in <root>/link.
#
# Usage: scripts/install.sh [--link PATH] PROGRAM_OR_ARCHIVE
set -eu

usage() {
  echo "usage: $0 [--link PATH] PROGRAM_OR_ARCHIVE" >&2
  exit 2
}

link=""
while [ $# -gt 0 ]; do
  case "$1" in
    --link) [ $# -ge 2 ] || usage; link="$2"; shift 2 ;;
    --help|-h) usage ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || usage
source_file="$1"

home="${HOME:-/}"
root="${QUILLHART_INSTALL_ROOT:-$home/.local/share/quillhart}"
case "$root" in
  "~") root="$home" ;;
  "~/"*) root="$home/${root#\~/}" ;;
esac
default_link="$home/.local/bin/quillhart"
[ -n "$link" ] || link="$default_link"
case "$link" in
  /*) ;;
  *) echo "install.sh: --link must be an absolute path, not $link" >&2; exit 2 ;;
esac

work="$(mktemp -d "${TMPDIR:-/tmp}/quillhart-install.XXXXXX")"
trap 'rm -rf "$work"' EXIT INT TERM

case "$source_file" in
  *.tar.gz|*.tgz)
    tar -xzf "$source_file" -C "$work" quillhart
    program="$work/quillhart"
    ;;
  *) program="$source_file" ;;
esac
if [ ! -f "$program" ] || [ -L "$program" ]; then
  echo "install.sh: $source_file holds no quillhart program" >&2
  exit 1
fi
chmod 755 "$program" 2>/dev/null || true

reported="$("$program" --version 2>/dev/null || true)"
version="${reported#quillhart }"
if ! printf '%s\n' "$version" | grep -Eq '^(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})\.(0|[1-9][0-9]{0,8})$'; then
  echo "install.sh: $source_file reports \"$reported\", not \"quillhart MAJOR.MINOR.PATCH\"" >&2
  exit 1
fi

mkdir -p "$root/versions"
root="$(cd "$root" && pwd)"
versions="$root/versions"

# The version the link points at now becomes the previous one.
previous=""
if [ -L "$link" ]; then
  target="$(readlink "$link")"
  case "$target" in
    "$versions"/*/quillhart)
      name="${target#"$versions"/}"
      previous="${name%/quillhart}"
      ;;
  esac
fi

staging="$versions/.$version.$$"
rm -rf "$staging"
mkdir -p "$staging"
cp "$program" "$staging/quillhart"
chmod 755 "$staging/quillhart"
rm -rf "$versions/$version"
mv "$staging" "$versions/$version"

mkdir -p "$(dirname "$link")"
temporary_link="$(dirname "$link")/.quillhart.$$"
rm -f "$temporary_link"
ln -s "$versions/$version/quillhart" "$temporary_link"
mv -f "$temporary_link" "$link"

umask 077
printf '%s\n' "$version" > "$root/current.tmp.$$" && mv -f "$root/current.tmp.$$" "$root/current"
if [ -n "$previous" ] && [ "$previous" != "$version" ]; then
  printf '%s\n' "$previous" > "$root/previous.tmp.$$" && mv -f "$root/previous.tmp.$$" "$root/previous"
fi
if [ "$link" != "$default_link" ]; then
  printf '%s\n' "$link" > "$root/link"
else
  rm -f "$root/link"
fi

echo "Installed quillhart $version in $versions/$version; $link points at it."
case ":${PATH:-}:" in
  *":$(dirname "$link"):"*) ;;
  *) echo "Add $(dirname "$link") to your PATH to run quillhart." ;;
esac
