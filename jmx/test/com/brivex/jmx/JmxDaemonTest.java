package com.brivex.jmx;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.stream.Stream;

/**
 * Tests of the daemon's own logic (JDK only, no test framework): result
 * codes against thresholds, process matching, and the JSON reader and
 * writer. Exits 1 after printing every failed case.
 */
public final class JmxDaemonTest {
  private static int failures;

  private static void check(boolean ok, String what) {
    if (!ok) {
      failures++;
      System.out.println("FAILED: " + what);
    }
  }

  private static Query query(String warn, String crit) {
    StringBuilder b = new StringBuilder("{\"name\":\"n\",\"groupid\":\"7\",\"interval\":\"10\",\"process\":\"p\","
        + "\"object\":\"o:type=x\",\"attribute\":\"A\"");
    if (warn != null) b.append(",\"warnthreshold\":\"").append(warn).append('"');
    if (crit != null) b.append(",\"critthreshold\":\"").append(crit).append('"');
    return Query.of(Json.parse(b.append('}').toString()));
  }

  /**
   * The log in a folder of this user's: a link planted where the log is
   * opened, or reopened after a rotation, is never written through; the
   * files stay within the size a rotation allows; a folder others may write
   * gets no log at all.
   */
  private static void log() throws IOException {
    Path folder = Files.createTempDirectory("brivex-jmxlog",
        PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
    try {
      Path victim = folder.resolve("victim");
      Files.writeString(victim, "");
      Path log = folder.resolve("log");
      Files.createSymbolicLink(log, victim);
      Log.open(log.toString());
      Log.line("through a link?");
      check(Files.size(victim) == 0, "a link at the log is not written through");
      check(Files.isSymbolicLink(log), "the link stays as it was");
      Files.delete(log);
      String line = "x".repeat(1000);
      for (int i = 0; i < 1200; i++) Log.line(line);
      check(Files.exists(folder.resolve("log1"), LinkOption.NOFOLLOW_LINKS), "rotated");
      for (String name : new String[] {"log", "log1"}) {
        long size = Files.size(folder.resolve(name));
        check(size <= Log.DEFAULT_MAX_BYTES + Log.MAX_LINE_BYTES, name + " within its bound: " + size);
      }
      Files.delete(log);
      Files.createSymbolicLink(log, victim);
      Log.line("after a rotation, through a link?");
      check(Files.size(victim) == 0, "a link planted after a rotation is not written through");
      Log.line("y".repeat(100000));
      check(Files.size(victim) == 0 && Files.isSymbolicLink(log), "nor by the rotation that follows");

      Path shared = folder.resolve("shared");
      Files.createDirectory(shared);
      Files.setPosixFilePermissions(shared, PosixFilePermissions.fromString("rwxrwxrwx"));
      Log.open(shared.resolve("log").toString());
      Log.line("into a folder every user may write?");
      check(!Files.exists(shared.resolve("log"), LinkOption.NOFOLLOW_LINKS), "no log in a shared folder");
    } finally {
      Log.open(null);
      try (Stream<Path> all = Files.walk(folder)) {
        all.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
      }
    }
  }

  public static void main(String[] args) throws IOException {
    log();
    // value, warn, crit, code
    Object[][] codes = {
        {42, "40", "50", 1},     // reaches the warning threshold only
        {50, "40", "50", 2},     // reaching the critical one is critical
        {39.5, "40", "50", 0},
        {"12", null, "10", 2},   // a numeric text counts as its number
        {"busy", "1", "2", 0},   // not a number: crosses nothing
        {5, "20", "10", 2},      // warning above critical: lower is worse
        {15, "20", "10", 1},
        {25, "20", "10", 0},
        {7, null, null, 0},
    };
    for (Object[] c : codes) {
      Query q = query((String) c[1], (String) c[2]);
      int got = q.code(c[0]);
      check(got == (Integer) c[3], "code of " + c[0] + " warn " + c[1] + " crit " + c[2] + ": " + got);
    }
    Query q = query(null, null);
    check(q.groupid == 7 && q.intervalSeconds == 10 && q.subattribute == null, "members of a query");
    check(Query.of(Json.parse("{\"name\":\"n\",\"process\":\"p\"}")) == null, "a query without object");

    // process, pid, display name, matches
    Object[][] matching = {
        {"JmxProbeApp", "100", "JmxProbeApp good", true},
        {"Probe.*good", "100", "JmxProbeApp good", true},
        {"100", "100", "other", true},       // the pid
        {"10", "100", "App10", false},        // digits name a pid only
        {"[unclosed", "1", "a[unclosed b", true},  // not an expression: looked for as written
        {"Tomcat", "1", "JmxProbeApp", false},
    };
    for (Object[] m : matching) {
      boolean got = Jvms.matches((String) m[0], (String) m[1], (String) m[2]);
      check(got == (Boolean) m[3], "match " + m[0] + " against " + m[1] + "/" + m[2]);
    }

    Object root = Json.parse(" {\"a\":[1,\"x\\u00e9\\n\",true,null],\"b\":{}} ");
    check(root instanceof Map && ((Map<?, ?>) root).get("a") instanceof List, "parse");
    check(Json.write(root).equals("{\"a\":[1,\"x\u00e9\\n\",true,null],\"b\":{}}"), "round trip: " + Json.write(root));
    check(Json.write("a\u0000b\ud800").equals("\"a\ufffdb\ufffd\""), "NUL and lone surrogates are replaced");
    for (String bad : new String[] {"", "{", "[1,]", "{\"a\" 1}", "1 2", "\"\u0001\""}) {
      try {
        Json.parse(bad);
        check(false, "refused: " + bad);
      } catch (IllegalArgumentException expected) {
        // refused
      }
    }
    check(Jvms.text(new int[] {1, 2}).equals("[1, 2]"), "arrays as text");
    if (failures > 0) System.exit(1);
    System.out.println("all passed");
  }
}
