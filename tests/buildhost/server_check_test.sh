#!/usr/bin/env bash
# The build host server's rule, command by command: what runs and what it refuses.
set -u
server=$1
failed=0
expect() {
  local want=$1 command=$2 got
  if python3 "$server" --check "$command" >/dev/null; then got=runs; else got=refused; fi
  if [ "$got" != "$want" ]; then
    echo "expected '$command' to be $want, it $got" >&2
    failed=1
  fi
}
expect runs "ffmpeg -nostdin -v error -i 'Z:/a b.avi' -f null - 2>&1"
expect runs "ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264"
expect runs "GST_DEBUG='*:2' GST_DEBUG_NO_COLOR=1 timeout -k 10 300 gst-launch-1.0 -q fakesrc ! fakesink 2>&1"
expect runs "command -v ffprobe >/dev/null 2>&1"
expect runs "printf 'a\\tb\\n'; exit 2"
expect runs "ffmpeg -y -f h264 -i '/a' -f framemd5 '/b' 2>'/c'"
expect runs "ffprobe -i '\$HOME'"
expect refused "rm -rf /tmp/x"
expect refused "ffmpeg -i x; rm -rf /tmp/x"
expect refused "ffmpeg -i x && /bin/rm x"
expect refused "ffmpeg \$(rm x)"
expect refused "ffmpeg \`rm x\`"
expect refused "ffmpeg \"\$(rm x)\""
expect refused "LD_PRELOAD=/x.so ffmpeg"
expect refused "ffmpeg | sh"
expect refused "(rm x)"
expect refused "command rm x"
expect refused "timeout 5 rm x"
expect refused "ffmpeg 'unclosed"
expect runs "ffmpeg -i x -f framemd5 - | grep -v '^#' | sed -n 7p"
expect refused "$(printf 'ffmpeg -version\nrm -rf /tmp/x')"
expect refused "$(printf 'ffmpeg -version\rrm -rf /tmp/x')"
expect refused "sed -n '1e rm -rf /tmp/x' /etc/hostname"
expect refused "sed -n '1w /tmp/x' /etc/hostname"
expect refused "sed -i 1d /tmp/x"
expect refused "sed -n -f /tmp/script /etc/hostname"
expect refused "ffmpeg -i x | sed"
expect refused "sort --compress-program=sh /etc/hostname"
expect refused "GST_PLUGIN_PATH=/tmp gst-inspect-1.0"
expect refused "ffmpeg -version |& rm x"
exit $failed
