package com.brivex.jmx;

import java.util.Map;

/** One JMX command of the agent's query configuration. */
final class Query {
  final String name;
  final long groupid;
  final long intervalSeconds;
  final String process;
  final String object;
  final String attribute;
  final String subattribute;  // null when not set
  final Double warn;          // null when not set or not a number
  final Double crit;

  private Query(Map<?, ?> m) {
    name = text(m, "name");
    groupid = number(m, "groupid");
    intervalSeconds = number(m, "interval");
    process = text(m, "process");
    object = text(m, "object");
    attribute = text(m, "attribute");
    subattribute = text(m, "subattribute");
    warn = decimal(text(m, "warnthreshold"));
    crit = decimal(text(m, "critthreshold"));
  }

  /** The query of one element of "commands", or null when it lacks a member it needs. */
  static Query of(Object element) {
    if (!(element instanceof Map)) return null;
    Query q = new Query((Map<?, ?>) element);
    if (q.name == null || q.process == null || q.object == null || q.attribute == null) return null;
    return q;
  }

  /**
   * The result code of a value: 0, or 1 / 2 when it crosses the warning /
   * critical threshold (see JmxDaemon). A value that is not a number
   * crosses nothing.
   */
  int code(Object value) {
    Double v = value instanceof Number ? Double.valueOf(((Number) value).doubleValue())
                                       : decimal(value == null ? null : value.toString());
    if (v == null) return 0;
    boolean lowerIsWorse = warn != null && crit != null && warn > crit;
    if (crit != null && (lowerIsWorse ? v <= crit : v >= crit)) return 2;
    if (warn != null && (lowerIsWorse ? v <= warn : v >= warn)) return 1;
    return 0;
  }

  private static String text(Map<?, ?> m, String key) {
    Object v = m.get(key);
    if (v == null) return null;
    if (v instanceof Double) {
      double d = (Double) v;
      if (d == Math.rint(d)) return Long.toString((long) d);
    }
    return v.toString();
  }

  private static long number(Map<?, ?> m, String key) {
    String t = text(m, key);
    if (t == null) return 0;
    try {
      return Long.parseLong(t.trim());
    } catch (NumberFormatException e) {
      return 0;
    }
  }

  static Double decimal(String t) {
    if (t == null) return null;
    try {
      double d = Double.parseDouble(t.trim());
      return Double.isNaN(d) ? null : d;
    } catch (NumberFormatException e) {
      return null;
    }
  }
}
