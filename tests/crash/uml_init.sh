#!/bin/sh
# PID 1 of the user-mode guest that tests/crash/real_power_cut.py boots. The host's root is ours
# through hostfs; the run's image is /dev/ubda. The kernel command line's NAME=value words arrive
# as the environment: QV_DIR (the run's directory on the host, where every file we leave goes),
# QV_FS, QV_ROLE (write: run the workload until the host cuts the power; check: open and check the
# store, read-only first when QV_READ_ONLY_FIRST=1), QV_PYTHON, QV_HARNESS.
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
HOME=/root
export PATH HOME
events=$QV_DIR/events

mount -t proc proc /proc
# One line per write, so that a cut leaves whole lines.
echo "boot $QV_ROLE $(cat /proc/sys/kernel/random/boot_id)" >>"$events"
if mount -t "$QV_FS" /dev/ubda "$QV_DIR/mnt" 2>"$QV_DIR/mount-$QV_ROLE.err"; then
  echo "mounted $QV_ROLE" >>"$events"
  case $QV_ROLE in
    write)
      "$QV_PYTHON" "$QV_HARNESS" --guest-write "$QV_DIR" >"$QV_DIR/guest-write.out" 2>&1
      echo "writer ended $?" >>"$events"
      ;;
    check)
      if [ "$QV_READ_ONLY_FIRST" = 1 ]; then
        "$QV_PYTHON" "$QV_HARNESS" --guest-check "$QV_DIR" read-only >"$QV_DIR/guest-read-only.out" 2>&1
        echo "checked read-only $?" >>"$events"
      fi
      "$QV_PYTHON" "$QV_HARNESS" --guest-check "$QV_DIR" writable >"$QV_DIR/guest-writable.out" 2>&1
      echo "checked writable $?" >>"$events"
      ;;
  esac
  umount "$QV_DIR/mnt"
else
  echo "mount failed $QV_ROLE" >>"$events"
fi
poweroff -f
