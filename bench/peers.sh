# The peer carvers, as both peer benchmarks run them (sourced by
# bench/run-peers.sh and bench/run-fragmented.sh).
#
#   install_peers               installs Debian's testdisk (photorec), foremost
#                               and scalpel when missing
#   write_scalpel_conf FILE     scalpel's JPEG rules from its Debian configuration
#   peer_command TOOL IN OUT    sets `command` to TOOL's JPEG carving of IN into
#                               the folder OUT; TOOL is photorec, photorec-bf
#                               (its brute force for fragmented files), foremost
#                               or scalpel (which needs `scalpel_conf` set)
#   peer_versions               one line naming the versions and settings

install_peers() {
  local missing="" package sudo=""
  for package in testdisk foremost scalpel; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing="$missing $package"
  done
  [ -z "$missing" ] && return
  echo "Installing:$missing"
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
}

write_scalpel_conf() {
  sed -n 's/^#\(\s*jpg\s.*\)$/\1/p' /etc/scalpel/scalpel.conf > "$1"
  [ -s "$1" ] || { echo "no JPEG rules in /etc/scalpel/scalpel.conf" >&2; return 1; }
}

# photorec: only its jpg family, keep_corrupted_file off, over the whole input
# rather than only what a file system there calls free.
peer_command() {
  local photorec_options="options,keep_corrupted_file_no,fileopt,everything,disable,jpg,enable,wholespace,search"
  case "$1" in
    photorec) command=(photorec /log /d "$3/recup" /cmd "$2" "$photorec_options") ;;
    photorec-bf) command=(photorec /log /d "$3/recup" /cmd "$2" "${photorec_options/options,/options,paranoid_bf,}") ;;
    foremost) command=(foremost -Q -t jpg -i "$2" -o "$3") ;;
    scalpel) command=(scalpel -c "$scalpel_conf" -o "$3" "$2") ;;
    *) echo "peer_command: unknown tool $1" >&2; return 1 ;;
  esac
}

peer_versions() {
  echo "photorec $(dpkg-query -W -f='${Version}' testdisk 2>/dev/null) (jpg only, keep_corrupted_file off, whole space), foremost $(dpkg-query -W -f='${Version}' foremost) (-t jpg), scalpel $(dpkg-query -W -f='${Version}' scalpel) (JPEG rules of its Debian configuration); $(nproc) cores"
}
