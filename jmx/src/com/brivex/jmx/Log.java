package com.brivex.jmx;

import java.io.File;
import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.time.Instant;

/**
 * The daemon's log: lines appended to the file named by the property
 * brivex.jmx.log (shared by the daemons of every user), kept under 1 MiB by
 * moving it to log1 .. log8 where this user may; nothing when the file
 * cannot be written.
 */
final class Log {
  private static final long MAX_SIZE = 1 << 20;
  private static String path;

  private Log() {}

  static synchronized void open(String file) {
    path = file;
  }

  static synchronized void line(String text) {
    if (path == null) return;
    File f = new File(path);
    if (f.length() > MAX_SIZE) rotate();
    String line = Instant.now() + " [" + ProcessHandle.current().pid() + "] " + text + "\n";
    try (FileOutputStream out = new FileOutputStream(f, true)) {
      out.write(line.getBytes(StandardCharsets.UTF_8));
    } catch (IOException e) {
      // No log, no fuss: the daemon goes on.
    }
  }

  private static void rotate() {
    for (int i = 7; i >= 1; i--) {
      new File(path + i).renameTo(new File(path + (i + 1)));
    }
    new File(path).renameTo(new File(path + 1));
  }
}
