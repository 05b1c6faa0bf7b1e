#!/usr/bin/env bash
# picview as a person meets it: the real program in a real X server (Xvfb), first without a
# window manager and then under openbox, driven by xdotool's keys and clicks. Checks that
# dismissing an error box (of Open, opened by keyboard or by mouse, and of a save) or cancelling
# the open dialog leaves the program running; that the box sits over the window; that the
# start-up file and a dropped file open; that the open dialog's preview follows a typed, clicked
# or keyed selection; that a large start-up picture decodes in a window already painted; that a save past the file-size limit is an error box; that
# an unreadable memory limit is a warning box; that Qt's own dialog is Japanese; that Exit and the
# close box end the program with status 0; and that no settings file is written.
# Usage: e2e_window.sh PICVIEW DRAG_SOURCE   (E2E_SHOTS=DIR keeps screenshots of each step)
set -uo pipefail
picview=$(realpath "$1")
drag_source=$(realpath "$2")

missing=()
for tool in Xvfb xdotool xwininfo xprop openbox import cjpeg; do
  command -v "$tool" > /dev/null || missing+=("$tool")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "e2e_window: missing ${missing[*]} (scripts/deps.sh installs them)" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null; done
  wait 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL [$round] $*" >&2
  failures=$((failures + 1))
  shot "fail-$failures"
}
shot() {
  [ -n "${E2E_SHOTS:-}" ] || return 0
  mkdir -p "$E2E_SHOTS"
  import -window root "$E2E_SHOTS/$round-$1.png" 2> /dev/null
}

# wait_for SECONDS COMMAND...: polls COMMAND every 50 ms until it succeeds.
wait_for() {
  local tries=$(($1 * 20))
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" > /dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}
window() { xdotool search --onlyvisible --name "^$1\$" 2> /dev/null | head -1; }
shown() { [ -n "$(window "$1")" ]; }
gone() { ! shown "$1"; }
# geometry WINDOW: sets X Y WIDTH HEIGHT of the window's inside on the screen (xwininfo's view:
# xdotool's position is off under a reparenting window manager).
geometry() {
  local info
  info=$(xwininfo -id "$1")
  X=$(sed -n 's/.*Absolute upper-left X: *//p' <<< "$info")
  Y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<< "$info")
  WIDTH=$(sed -n 's/.*Width: *//p' <<< "$info")
  HEIGHT=$(sed -n 's/.*Height: *//p' <<< "$info")
}
running() { kill -0 "$app" 2> /dev/null && shown Form1; }
# The program is still there half a second after the last step (it used to end at once).
still_running() {
  local step=$1
  for _ in $(seq 10); do
    if ! running; then
      # Say which: the process gone (with what it wrote) or only its window not found.
      if kill -0 "$app" 2> /dev/null; then
        fail "$step: the window is not shown (the process still runs)"
      else
        fail "$step: the program ended"
        tail -20 "$work/picview.log" >&2
      fi
      return 1
    fi
    sleep 0.05
  done
}
# The screen's colour at X,Y as RRGGBB.
pixel() { import -window root -crop "1x1+$1+$2" -depth 8 txt:- 2> /dev/null | grep -o '#[0-9A-F]\{6\}' | head -1 | tr -d '#'; }
grayish() {
  local c
  c=$(pixel "$1" "$2")
  [ -n "$c" ] && for v in $((16#${c:0:2})) $((16#${c:2:2})) $((16#${c:4:2})); do
    [ "$v" -ge 100 ] && [ "$v" -le 156 ] || return 1
  done
}
# box_of COLOUR X Y WIDTH HEIGHT: sets BX BY BW BH to the box on the screen of the largest solid
# patch near COLOUR within the region (lines of text and icons in it are left out).
box_of() {
  local b
  b=$(import -window root -crop "$4x$5+$2+$3" +repage png:- 2> /dev/null |
    convert png:- -fuzz 6% -fill black +opaque "$1" -fill white -opaque "$1" \
      -morphology Open Rectangle:12x8 -fuzz 0 -bordercolor black -border 1 -trim \
      -format '%w %h %X %Y' info: 2> /dev/null) || return 1
  read -r BW BH BX BY <<< "$b"
  [ "${BW:-1}" -gt 1 ] || return 1
  BX=$(($2 + BX - 1)) BY=$(($3 + BY - 1))
}
reddish() {
  local c
  c=$(pixel "$1" "$2")
  [ -n "$c" ] && [ $((16#${c:0:2})) -gt 160 ] && [ $((16#${c:2:2})) -lt 60 ] && [ $((16#${c:4:2})) -lt 60 ]
}

# With FILE_SIZE_LIMIT set (KiB), the program runs under that `ulimit -f`.
start_program() {
  (cd "$work" && if [ -n "${FILE_SIZE_LIMIT:-}" ]; then ulimit -f "$FILE_SIZE_LIMIT"; fi &&
    HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" exec "$picview" "$@") \
    > "$work/picview.log" 2>&1 &
  app=$!
  pids+=("$app")
  wait_for 20 shown Form1 || { fail "no window appeared"; return 1; }
  form=$(window Form1)
  geometry "$form"
  fx=$X fy=$Y fw=$WIDTH fh=$HEIGHT
  focus "$form"
}
# Gives WINDOW the keyboard: the window manager activates it; without one, it is given the focus
# (Qt takes keys only in a window that was given the focus, not by the pointer's position).
focus() {
  geometry "$1"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
  if [ "$round" = openbox ]; then
    # Not --sync: with a modal box open the manager activates the box instead, for ever.
    xdotool windowactivate "$1" 2> /dev/null
    wait_for 2 bash -c "[ \"\$(xdotool getactivewindow)\" = $1 ]"
  else
    xdotool windowfocus --sync "$1" 2> /dev/null
  fi
  sleep 0.1
}
# The box (titled "picview", an error or a warning) is open over the window (the screen, 1600 x 1200, has its centre
# far from the window's, which the layout puts at 133,109 with 696 x 480).
box_over_window() {
  local step=$1
  if ! wait_for 10 shown picview; then
    fail "$step: no error box"
    return 1
  fi
  geometry "$(window picview)"
  local dx=$((X + WIDTH / 2 - fx - fw / 2)) dy=$((Y + HEIGHT / 2 - fy - fh / 2))
  # Placed as Qt centres a dialog on its parent, a little off when the window manager has not yet
  # told the window's frame.
  [ "${dx#-}" -le 80 ] && [ "${dy#-}" -le 80 ] || fail "$step: box not over the window (off by $dx,$dy)"
  shot "$step"
}
# Opens the open dialog by keyboard (Alt+F, O) or by mouse (File, then Open).
open_dialog() {
  if [ "$1" = key ]; then
    focus "$form"
    xdotool key alt+f
    sleep 0.2
    xdotool key o
  else
    xdotool mousemove $((fx + 30)) $((fy + 10)) click 1
    sleep 0.3
    xdotool mousemove $((fx + 40)) $((fy + 32)) click 1
  fi
  # The dialog's title is Qt's own, translated.
  wait_for 10 shown 開く || { fail "open dialog ($1) did not appear"; return 1; }
  dialog=$(window 開く)
  focus "$dialog"
}

# Exit (Alt+F, X), or with "close" the close box: Alt+F4, which openbox turns into the close request.
exit_by_keyboard() {
  local how=${1:-Exit}
  focus "$form"
  if [ "$how" = close ]; then
    xdotool key alt+F4
  else
    xdotool key alt+f
    sleep 0.2
    xdotool key x
  fi
  if wait_for 10 bash -c "! kill -0 $app"; then
    wait "$app"
    local rc=$?
    [ "$rc" = 0 ] || fail "$how ended the program with status $rc"
  else
    fail "$how did not end the program"
  fi
}

run_round() {
  round=$1
  : > "$work/display"
  Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3> "$work/display" > /dev/null 2>&1 &
  pids+=($!)
  wait_for 20 test -s "$work/display" || { fail "Xvfb did not start"; return; }
  export DISPLAY=":$(head -1 "$work/display")"
  if [ "$round" = openbox ]; then
    openbox > /dev/null 2>&1 &
    pids+=($!)
    wait_for 20 bash -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || fail "openbox did not start"
  fi

  start_program || return
  # By keyboard: a file that cannot be read, its box dismissed with Enter (OK).
  for how in key mouse; do
    open_dialog "$how" || return
    shot "dialog-$how"
    xdotool type --delay 5 "$work/bad.bmp"
    xdotool key Return
    box_over_window "open-error-$how" || return
    if [ "$how" = key ]; then
      xdotool key Return
    else
      geometry "$(window picview)"
      # OK sits at the bottom right of the box.
      xdotool mousemove $((X + WIDTH - 50)) $((Y + HEIGHT - 22)) click 1
    fi
    wait_for 10 gone picview || { fail "error box ($how) not dismissed"; return; }
    still_running "OK on the open error ($how)" || return
    # The dialog cancelled (Esc: where its Cancel button lies depends on the style and the fonts).
    open_dialog "$how" || return
    xdotool key Escape
    wait_for 10 gone 開く || { fail "dialog ($how) not cancelled"; return; }
    still_running "Cancel ($how)" || return
  done

  # A dropped picture opens: its red shows at the top-left of the window's picture area.
  "$drag_source" "$work/good.jpg" > /dev/null 2>&1 &
  pids+=($!)
  if wait_for 10 shown drag-source; then
    geometry "$(window drag-source)"
    xdotool mousemove $((X + 40)) $((Y + 40)) mousedown 1
    for step in 1 2 3 4 5 6; do
      xdotool mousemove $((X + 40 + (fx + 200 - X - 40) * step / 6)) $((Y + 40 + (fy + 200 - Y - 40) * step / 6))
      sleep 0.05
    done
    xdotool mouseup 1
    wait_for 10 reddish $((fx + 20)) $((fy + 60)) || fail "the dropped picture is not shown"
    shot "dropped"
  else
    fail "drag source did not appear"
  fi
  still_running "drop" || return

  # The open dialog's preview follows every change of the selection: it starts on the shown
  # good.jpg (red), then a typed wide.jpg (gray), a click on good.jpg's row, and Down to wide.jpg.
  open_dialog key || return
  dialog=$(window 開く)
  geometry "$dialog"
  dx=$X dy=$Y dw=$WIDTH dh=$HEIGHT
  if wait_for 5 box_of '#dc0000' "$dx" "$dy" "$dw" "$dh"; then
    px=$((BX + BW / 2)) py=$((BY + BH / 2))
    xdotool key ctrl+a
    xdotool type --delay 5 wide.jpg
    wait_for 5 grayish "$px" "$py" || fail "a typed name left the previous file's preview"
    shot "preview-typed"
    # The selected row is wide.jpg's; good.jpg's lies just above it. The first click closes the
    # name field's completion list.
    if box_of '#308cc6' "$dx" "$dy" "$dw" "$dh"; then
      xdotool mousemove "$px" "$py" click 1
      sleep 0.2
      xdotool mousemove $((BX + BW / 2)) $((BY - BH / 2)) click 1
      wait_for 5 reddish "$px" "$py" || fail "a clicked file left the previous file's preview"
      shot "preview-clicked"
      xdotool key Down
      wait_for 5 grayish "$px" "$py" || fail "a file chosen by key left the previous file's preview"
    else
      fail "no selected row in the open dialog"
    fi
  else
    fail "the open dialog does not preview the shown good.jpg"
  fi
  xdotool key Escape
  wait_for 10 gone 開く || { fail "dialog not cancelled after the preview"; return; }

  # JPEG→BMP of the shown picture into a folder that does not exist: the save error's box.
  focus "$form"
  xdotool key alt+f
  sleep 0.2
  xdotool key Down Return  # past the disabled BMP→JPEG
  if wait_for 10 shown 名前を付けて保存; then
    focus "$(window 名前を付けて保存)"
    xdotool type --delay 5 "$work/no-such-folder/out.bmp"
    xdotool key Return
    box_over_window "save-error" || return
    xdotool key Return
    wait_for 10 gone picview || { fail "save error box not dismissed"; return; }
    still_running "OK on the save error" || return
  else
    fail "save dialog did not appear"
  fi
  exit_by_keyboard

  # The start-up file: a picture is shown at once; a file that cannot be read gives the box.
  start_program "$work/good.jpg" || return
  wait_for 10 reddish $((fx + 20)) $((fy + 60)) || fail "the start-up picture is not shown"
  shot "start-up-file"
  exit_by_keyboard
  # A large start-up picture (its first decode takes about a second): the window with its frame
  # and menu bar is on the screen while it decodes, not only once the decode has ended.
  (cd "$work" && HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" exec "$picview" large/noise.jpg) \
    > "$work/picview.log" 2>&1 &
  app=$!
  pids+=("$app")
  if wait_for 20 shown Form1; then
    geometry "$(window Form1)"
    fx=$X fy=$Y fw=$WIDTH fh=$HEIGHT
    local state="" sample menu pic title
    for _ in $(seq 200); do
      # One grab for the three points: the menu bar's right end, the picture area's top-left and,
      # under the window manager, its title bar.
      import -window root -crop "$((fw - 20))x100+$((fx + 10))+$((fy - 10))" +repage "$work/sample.png" 2> /dev/null
      sample=$(convert "$work/sample.png" -depth 8 txt:- 2> /dev/null)
      menu=$(grep -m1 "^$((fw - 40)),15:" <<< "$sample" | grep -o '#[0-9A-F]\{6\}')
      pic=$(grep -m1 "^10,70:" <<< "$sample" | grep -o '#[0-9A-F]\{6\}')
      title=$(grep -m1 "^$((fw / 4)),2:" <<< "$sample" | grep -o '#[0-9A-F]\{6\}')
      [ -n "$menu" ] && [ -n "$pic" ] || continue
      if [ "$menu" != "#000000" ] && [ "$pic" = "$menu" ] &&
        { [ "$round" != openbox ] || [ "$title" != "#000000" ]; }; then
        # The screenshot of this step is what was seen: the window's top while it decodes.
        [ "$state" = framed ] || [ -z "${E2E_SHOTS:-}" ] || cp "$work/sample.png" "$E2E_SHOTS/$round-large-decoding.png"
        state=framed
      elif [ "$pic" != "#000000" ] && [ "$pic" != "$menu" ]; then
        [ "$state" = framed ] && state=shown || state=shown-unframed
        break
      fi
    done
    case "$state" in
      shown) ;;
      shown-unframed) fail "the large start-up picture was decoded before the window was painted" ;;
      *) fail "the large start-up picture was not shown (last seen: menu $menu, picture $pic)" ;;
    esac
    shot "large-shown"
    form=$(window Form1)
    focus "$form"
    exit_by_keyboard
  else
    fail "no window appeared for the large start-up picture"
  fi
  # A save past the file-size limit is the write error's box, not the end of the program.
  FILE_SIZE_LIMIT=64 start_program "$work/wide.jpg" || return
  focus "$form"
  xdotool key alt+f
  sleep 0.2
  xdotool key Down Return
  if wait_for 10 shown 名前を付けて保存; then
    focus "$(window 名前を付けて保存)"
    xdotool type --delay 5 "$work/too-big.bmp"
    xdotool key Return
    box_over_window "file-size-limit" || return
    xdotool key Return
    wait_for 10 gone picview || { fail "file-size error box not dismissed"; return; }
    still_running "OK on the file-size error" || return
    [ ! -e "$work/too-big.bmp" ] || fail "a save past the file-size limit left too-big.bmp"
  else
    fail "save dialog did not appear (file-size limit)"
  fi
  exit_by_keyboard
  start_program "$work/missing.bmp" || return
  box_over_window "start-up-error" || return
  # Shown before the window had the keyboard: a person clicks the box first.
  focus "$(window picview)"
  xdotool key Return
  wait_for 10 gone picview || fail "start-up error box not dismissed"
  still_running "OK on the start-up error" || return
  exit_by_keyboard

  # An unreadable memory limit: a warning box over the window, then the program goes on.
  PICVIEW_MAX_MEMORY=12Q start_program || return
  box_over_window "memory-limit-warning" || return
  focus "$(window picview)"
  xdotool key Return
  wait_for 10 gone picview || { fail "warning box not dismissed"; return; }
  still_running "OK on the warning" || return
  if [ "$round" = openbox ]; then exit_by_keyboard close; else exit_by_keyboard; fi
}

mkdir -p "$work/home"
# Under LeakSanitizer (the sanitizer build's run), the one allocation that the system's D-Bus
# library keeps to the end of the process is not ours to free.
echo "leak:libdbus-1.so" > "$work/lsan.supp"
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$work/lsan.supp"
printf 'not a bitmap' > "$work/bad.bmp"
{
  printf 'P6\n64 48\n255\n'
  printf '\xdc\x00\x00%.0s' $(seq 3072)
} > "$work/red.ppm"
cjpeg -quality 95 "$work/red.ppm" > "$work/good.jpg"
# 240 x 160: its BMP (115,254 bytes) is past a 64 KiB file-size limit.
{
  printf 'P6\n240 160\n255\n'
  head -c 115200 /dev/zero | tr '\0' '\200'
} > "$work/wide.ppm"
cjpeg "$work/wide.ppm" > "$work/wide.jpg"
# 48 megapixels of noise, progressive (17 MB): about a second to decode. In a folder of its own,
# apart from what the dialogs list.
mkdir -p "$work/large"
{
  printf 'P6\n8000 6000\n255\n'
  head -c 144000000 /dev/urandom
} | cjpeg -progressive -quality 50 > "$work/large/noise.jpg"

for r in bare openbox; do
  run_round "$r"
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null; done
  wait 2> /dev/null
  pids=()
done
round=settings
leftover=$(find "$work/home" -mindepth 1 | head -5)
[ -z "$leftover" ] || fail "settings written between runs: $leftover"

if [ "$failures" -gt 0 ]; then
  echo "e2e_window: $failures failure(s); picview's output:" >&2
  cat "$work/picview.log" >&2
  exit 1
fi
echo "e2e_window: all steps passed, without a window manager and under openbox"
