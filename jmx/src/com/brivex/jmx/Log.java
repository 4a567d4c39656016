package com.brivex.jmx;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.SeekableByteChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFileAttributes;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.time.Instant;
import java.util.Arrays;
import java.util.EnumSet;
import java.util.Set;

/**
 * The daemon's log: lines appended to the file named by the property
 * brivex.jmx.log, in a folder of this daemon's user's own that nobody else
 * may write (the agent makes one per user), and moved to log1 .. log8 before
 * a line would take it past brivex.jmx.logMaxBytes (1 MiB by default). A
 * line is cut at MAX_LINE_BYTES. The file is opened, and each name moved,
 * without following a link: a link there is never written through. Nothing
 * is logged when the folder is another's or others may write it.
 */
final class Log {
  static final long DEFAULT_MAX_BYTES = 1 << 20;
  static final int MAX_LINE_BYTES = 8192;
  static final int ROTATIONS = 8;
  private static final Set<PosixFilePermission> SHARED =
      EnumSet.of(PosixFilePermission.GROUP_WRITE, PosixFilePermission.OTHERS_WRITE);
  private static final Set<OpenOption> OPEN = Set.of(StandardOpenOption.CREATE,
      StandardOpenOption.WRITE, StandardOpenOption.APPEND, LinkOption.NOFOLLOW_LINKS);
  private static Path path;
  private static long maxBytes = DEFAULT_MAX_BYTES;

  private Log() {}

  /** Logs into file from now on; null, or a folder that is not safe, logs nothing. */
  static synchronized void open(String file) {
    path = null;
    maxBytes = Long.getLong("brivex.jmx.logMaxBytes", DEFAULT_MAX_BYTES);
    if (maxBytes < MAX_LINE_BYTES) maxBytes = MAX_LINE_BYTES;
    if (file == null) return;
    Path p = Path.of(file).toAbsolutePath();
    Path folder = p.getParent();
    if (folder == null) return;
    try {
      PosixFileAttributes a = Files.readAttributes(folder, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
      Object self = Files.getAttribute(Path.of("/proc/self"), "unix:uid");
      Object owner = Files.getAttribute(folder, "unix:uid", LinkOption.NOFOLLOW_LINKS);
      boolean shared = a.permissions().stream().anyMatch(SHARED::contains);
      if (!a.isDirectory() || !owner.equals(self) || shared) return;
    } catch (IOException | UnsupportedOperationException | IllegalArgumentException e) {
      return;
    }
    path = p;
  }

  static synchronized void line(String text) {
    if (path == null) return;
    byte[] bytes = (Instant.now() + " [" + ProcessHandle.current().pid() + "] " + text + "\n")
        .getBytes(StandardCharsets.UTF_8);
    if (bytes.length > MAX_LINE_BYTES) {
      bytes = Arrays.copyOf(bytes, MAX_LINE_BYTES);
      bytes[MAX_LINE_BYTES - 1] = '\n';
    }
    try {
      BasicFileAttributes a = Files.readAttributes(path, BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
      if (a.isRegularFile() && a.size() + bytes.length > maxBytes) rotate();
    } catch (IOException e) {
      // Not there yet: made below.
    }
    try (SeekableByteChannel out = Files.newByteChannel(path, OPEN,
        PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")))) {
      ByteBuffer b = ByteBuffer.wrap(bytes);
      while (b.hasRemaining()) out.write(b);
    } catch (IOException | UnsupportedOperationException e) {
      // No log, no fuss: the daemon goes on.
    }
  }

  /** Moves log{i} to log{i+1}, the log to log1: names only, never through a link. */
  private static void rotate() {
    String base = path.toString();
    for (int i = ROTATIONS - 1; i >= 0; i--) {
      Path from = Path.of(i == 0 ? base : base + i);
      if (!Files.exists(from, LinkOption.NOFOLLOW_LINKS)) continue;
      try {
        Files.move(from, Path.of(base + (i + 1)), StandardCopyOption.REPLACE_EXISTING,
            StandardCopyOption.ATOMIC_MOVE);
      } catch (IOException e) {
        // Kept where it is; the next line tries again.
      }
    }
  }
}
