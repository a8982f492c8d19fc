#!/usr/bin/env bash
# What tapeloom adds to the media work it delegates: `tapeloom verify` against
# the same ffprobe and FFmpeg commands run bare, on a short video and on a
# 10-minute one (where it also meets one pass through the whole video, the
# other way to sample it), and the shorts reframe against its bare FFmpeg
# command. Both sides run alternately in one loop.
# Usage: bench/media.sh [build dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
rounds=${2:-9}
for f in "$build/tapeloom" "$build/reframe_bench"; do
  [ -x "$f" ] || { echo "build $f first (cmake --preset release && cmake --build --preset release)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The 10-minute video takes minutes to make, so it is made once and kept.
cache=build/bench-cache
long=$cache/long-1080p30.mp4
if [ ! -f "$long" ]; then
  mkdir -p "$cache"
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=600 \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$cache/long-partial.mp4"
  mv "$cache/long-partial.mp4" "$long"
fi
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$tmp/hd.mp4"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=2 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$tmp/short.mp4"
filter='split[a][b];[a]scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,gblur=sigma=40[bg];[b]scale=w=1080:h=1920:force_original_aspect_ratio=decrease[fg];[bg][fg]overlay=x=(W-w)/2:y=(H-h)/2,setsar=1[out]'

time_of() { # prints the wall time of the command in seconds
  local s e
  s=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  e=$EPOCHREALTIME
  echo "$e - $s" | bc -l
}
bare_verify() {
  ffprobe -v error -select_streams v:0 -show_entries \
    stream=width,height,r_frame_rate,nb_frames,duration,codec_name:format=duration -of json "$tmp/hd.mp4" &&
    mkdir -p "$tmp/bare" && ffmpeg -y -i "$tmp/hd.mp4" -vf fps=0.600000 -frames:v 6 "$tmp/bare/frame_%02d.png"
}
# The probe, then the seeks as tapeloom runs them for 6 frames of 600 s at 30
# frames per second on two cores (a frame before each slot's end): two FFmpeg
# processes at once, frames 1, 3, 5 and 2, 4, 6, one input per seek decoded on
# one thread.
bare_verify_long() {
  ffprobe -v error -select_streams v:0 -show_entries \
    stream=width,height,r_frame_rate,nb_frames,duration,codec_name:format=duration -of json "$long" &&
    mkdir -p "$tmp/bare-long" || return
  seek_group 0 2 4 & seek_group 1 3 5 & wait
}
seek_group() { # <k>...: frame k+1 by a seek to its slot's end
  local inputs=() outputs=() i=0 k
  for k in "$@"; do
    inputs+=(-threads 1 -ss "$(awk -v k="$k" 'BEGIN { printf "%.6f", int(((k + 0.5) * 100 - 1 / 30) * 1e6) / 1e6 }')" -i "$long")
    outputs+=(-map "$i:v:0" -frames:v 1 -update 1 "$tmp/bare-long/frame_0$((k + 1)).png")
    i=$((i + 1))
  done
  ffmpeg -hide_banner -loglevel error -y "${inputs[@]}" "${outputs[@]}"
}
full_pass_long() {
  mkdir -p "$tmp/full-long" &&
    ffmpeg -y -i "$long" -vf fps=0.010000 -frames:v 6 "$tmp/full-long/frame_%02d.png"
}
bare_reframe() {
  ffmpeg -y -i "$tmp/short.mp4" -filter_complex "$filter" -map '[out]' -c:v libx264 -crf 18 -preset slow \
    -r 30 -an -movflags +faststart "$tmp/bare-social.mp4"
}

# Each round times both sides back to back (their order alternating) and keeps
# the ratio; the median ratio over the rounds is what is reported, since single
# FFmpeg runs on a shared machine vary by several percent.
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
v_ratios=() r_ratios=() v_tool_sum=0 v_bare_sum=0 r_tool_sum=0 r_bare_sum=0
l_ratios=() l_speedups=() l_tool_sum=0 l_bare_sum=0 l_full_sum=0
for i in $(seq "$rounds"); do
  if [ $((i % 2)) = 1 ]; then
    vt=$(time_of "$build/tapeloom" verify "$tmp/hd.mp4" --out-dir "$tmp/tool"); vb=$(time_of bare_verify)
    rt=$(time_of "$build/reframe_bench" "$tmp/short.mp4"); rb=$(time_of bare_reframe)
    lt=$(time_of "$build/tapeloom" verify "$long" --out-dir "$tmp/tool-long"); lb=$(time_of bare_verify_long)
    lf=$(time_of full_pass_long)
  else
    vb=$(time_of bare_verify); vt=$(time_of "$build/tapeloom" verify "$tmp/hd.mp4" --out-dir "$tmp/tool")
    rb=$(time_of bare_reframe); rt=$(time_of "$build/reframe_bench" "$tmp/short.mp4")
    lf=$(time_of full_pass_long)
    lb=$(time_of bare_verify_long); lt=$(time_of "$build/tapeloom" verify "$long" --out-dir "$tmp/tool-long")
  fi
  v_ratios+=("$(echo "$vt / $vb" | bc -l)")
  r_ratios+=("$(echo "$rt / $rb" | bc -l)")
  l_ratios+=("$(echo "$lt / $lb" | bc -l)")
  l_speedups+=("$(echo "$lf / $lt" | bc -l)")
  l_tool_sum=$(echo "$l_tool_sum + $lt" | bc -l); l_bare_sum=$(echo "$l_bare_sum + $lb" | bc -l)
  l_full_sum=$(echo "$l_full_sum + $lf" | bc -l)
  v_tool_sum=$(echo "$v_tool_sum + $vt" | bc -l); v_bare_sum=$(echo "$v_bare_sum + $vb" | bc -l)
  r_tool_sum=$(echo "$r_tool_sum + $rt" | bc -l); r_bare_sum=$(echo "$r_bare_sum + $rb" | bc -l)
done
printf 'rounds: %d\n' "$rounds"
printf 'verify:  tapeloom %.3f s, bare %.3f s per run (means); median ratio %.4f\n' \
  "$(echo "$v_tool_sum / $rounds" | bc -l)" "$(echo "$v_bare_sum / $rounds" | bc -l)" \
  "$(printf '%s\n' "${v_ratios[@]}" | median)"
printf 'verify 10 min: tapeloom %.3f s, bare %.3f s, one full pass %.3f s per run (means);\n' \
  "$(echo "$l_tool_sum / $rounds" | bc -l)" "$(echo "$l_bare_sum / $rounds" | bc -l)" \
  "$(echo "$l_full_sum / $rounds" | bc -l)"
printf '  median ratio to bare %.4f, median speed-up over the full pass %.1fx\n' \
  "$(printf '%s\n' "${l_ratios[@]}" | median)" "$(printf '%s\n' "${l_speedups[@]}" | median)"
printf 'reframe: tapeloom %.3f s, bare %.3f s per run (means); median ratio %.4f\n' \
  "$(echo "$r_tool_sum / $rounds" | bc -l)" "$(echo "$r_bare_sum / $rounds" | bc -l)" \
  "$(printf '%s\n' "${r_ratios[@]}" | median)"
