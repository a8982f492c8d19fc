#!/usr/bin/env bash
# The copies a run makes after its capture (social, condensed, GIF, poster)
# against the commands it ran before: the shorts copy with an overlay on a
# blur of the whole 1080x1920 frame at x264's "slow" preset, a pass to find the
# still stretches, the condensed copy, a GIF read back from it, the poster, one
# after another. Two real recordings by tapeloom on a private X server (made
# once, kept in build/bench-cache): a terminal busy for 60 s, and an agent's
# session that types for a while and then waits, as agents mostly do.
# Reported per input: the wait for the social copy and for all copies as a
# fraction of the video's length (median over the rounds, both sides timed
# back to back, their order alternating), and the SSIM of the new social copy
# against the old one.
# Usage: bench/derived_copies.sh [build dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
rounds=${2:-3}
for f in "$build/tapeloom" "$build/derived_bench"; do
  [ -x "$f" ] || { echo "build $f first (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
done

cache=build/bench-cache
mkdir -p "$cache"
record() { # <name> <agent mode> <seconds>: a recording of the stand-in agent
  local name=$1 work
  [ -f "$cache/$name.mp4" ] && return
  work=$(mktemp -d)
  mkdir -p "$work/bin"
  cp tests/standins/agent-standin.sh "$work/bin/claude"
  cat >"$work/s.md" <<MD
---
output: $work/$name.mp4
cwd: $work/cwd
deadline_sec: $3
tail_ms: 1000
window_layout: [{match: "@console", x: 0, y: 0, w: 1920, h: 1080}]
---
Work on the task, then finish.
MD
  PATH="$work/bin:$PATH" HOME="$work" STANDIN_AGENT_MODE=$2 STANDIN_AGENT_SECONDS=$3 \
    tests/with-display "$build/tapeloom" agent "$work/s.md" >/dev/null 2>"$work/err" ||
    { cat "$work/err" >&2; exit 1; }
  mv "$work/$name.mp4" "$cache/$name.mp4"
  rm -rf "$work"
}
record busy-60s busy 60
record session-60s stay 60

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
now() { echo "$EPOCHREALTIME"; }
seconds() { echo "$2 - $1" | bc -l; }

# The commands of before, as the run ran them.
old_shorts='split[a][b];[a]scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,gblur=sigma=40[bg];[b]scale=w=1080:h=1920:force_original_aspect_ratio=decrease[fg];[bg][fg]overlay=x=(W-w)/2:y=(H-h)/2,setsar=1[out]'
old_gif='fps=10,scale=960:-2:flags=lanczos,split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle'
before() { # <video>: prints the seconds to the social copy and to all copies
  local v=$1 start social keep
  start=$(now)
  ffmpeg -v error -y -i "$v" -filter_complex "$old_shorts" -map '[out]' -c:v libx264 -crf 18 \
    -preset slow -r 30 -an -movflags +faststart "$tmp/old-social.mp4"
  social=$(seconds "$start" "$(now)")
  # Of each still longer than 2 s, all after its first 2 s is cut.
  keep=$(ffmpeg -hide_banner -nostats -i "$v" -map 0:v:0 -vf freezedetect=n=0.001:d=2.000 -f null - 2>&1 |
    awk -F': ' '/freeze_start/ {s = $2} /freeze_end/ {if (s != "") {c = c (c ? "+" : "") "between(t," s + 2 "," $2 ")"; s = ""}}
      END {if (s != "") c = c (c ? "+" : "") "between(t," s + 2 ",1e9)"; print c ? "not(" c ")" : "1"}')
  ffmpeg -v error -y -i "$v" -map 0:v:0 -vf "select='$keep',setpts=N/FRAME_RATE/TB" -c:v libx264 \
    -preset veryfast -crf 20 -pix_fmt yuv420p "$tmp/old-condensed.mp4"
  ffmpeg -v error -y -i "$tmp/old-condensed.mp4" -filter_complex "$old_gif" -loop 0 "$tmp/old.gif"
  ffmpeg -v error -y -sseof -1 -i "$v" -update 1 "$tmp/old-poster.png"
  echo "$social $(seconds "$start" "$(now)")"
}

median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
printf 'rounds: %d (fractions of the video length; medians)\n' "$rounds"
for name in busy-60s session-60s; do
  cp "$cache/$name.mp4" "$tmp/in.mp4"
  length=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$tmp/in.mp4")
  ob=() os=() nb=() ns=()
  for i in $(seq "$rounds"); do
    if [ $((i % 2)) = 1 ]; then
      read -r s a < <(before "$tmp/in.mp4"); read -r s2 a2 social < <("$build/derived_bench" "$tmp/in.mp4" 2>/dev/null)
    else
      read -r s2 a2 social < <("$build/derived_bench" "$tmp/in.mp4" 2>/dev/null); read -r s a < <(before "$tmp/in.mp4")
    fi
    os+=("$(echo "$s / $length" | bc -l)") ob+=("$(echo "$a / $length" | bc -l)")
    ns+=("$(echo "$s2 / $length" | bc -l)") nb+=("$(echo "$a2 / $length" | bc -l)")
  done
  ssim=$(ffmpeg -i "$social" -i "$tmp/old-social.mp4" -lavfi ssim -f null - 2>&1 |
    sed -n 's/.* All:\([0-9.]*\).*/\1/p')
  printf '%s (%.1f s): social %.2fx before, %.2fx now; all copies %.2fx before, %.2fx now; social SSIM %s\n' \
    "$name" "$length" "$(printf '%s\n' "${os[@]}" | median)" "$(printf '%s\n' "${ns[@]}" | median)" \
    "$(printf '%s\n' "${ob[@]}" | median)" "$(printf '%s\n' "${nb[@]}" | median)" "$ssim"
done
