package com.brivex.jmx;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * The small JSON reader and writer of the daemon. Objects read as
 * LinkedHashMap (member order kept), arrays as ArrayList, strings as String,
 * numbers as Double, true/false as Boolean, null as null. A text that is not
 * exactly one JSON value (blanks around it allowed) throws
 * IllegalArgumentException; nesting is cut at 256 levels.
 */
final class Json {
  private static final int MAX_DEPTH = 256;

  private final String text;
  private int pos;

  private Json(String text) {
    this.text = text;
  }

  static Object parse(String text) {
    Json p = new Json(text);
    p.blanks();
    Object v = p.value(0);
    p.blanks();
    if (p.pos != text.length()) throw p.fault("trailing text");
    return v;
  }

  private IllegalArgumentException fault(String what) {
    return new IllegalArgumentException(what + " at " + pos);
  }

  private void blanks() {
    while (pos < text.length()) {
      char c = text.charAt(pos);
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      pos++;
    }
  }

  private Object value(int depth) {
    if (depth > MAX_DEPTH) throw fault("too deep");
    if (pos >= text.length()) throw fault("value expected");
    char c = text.charAt(pos);
    switch (c) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return word("true", Boolean.TRUE);
      case 'f': return word("false", Boolean.FALSE);
      case 'n': return word("null", null);
      default: return number();
    }
  }

  private Object word(String w, Object v) {
    if (!text.startsWith(w, pos)) throw fault("bad word");
    pos += w.length();
    return v;
  }

  private Map<String, Object> object(int depth) {
    Map<String, Object> m = new LinkedHashMap<>();
    pos++;
    blanks();
    if (pos < text.length() && text.charAt(pos) == '}') {
      pos++;
      return m;
    }
    for (;;) {
      blanks();
      if (pos >= text.length() || text.charAt(pos) != '"') throw fault("member name expected");
      String key = string();
      blanks();
      if (pos >= text.length() || text.charAt(pos) != ':') throw fault("':' expected");
      pos++;
      blanks();
      m.put(key, value(depth));
      blanks();
      if (pos >= text.length()) throw fault("'}' expected");
      char c = text.charAt(pos++);
      if (c == '}') return m;
      if (c != ',') throw fault("',' expected");
    }
  }

  private List<Object> array(int depth) {
    List<Object> a = new ArrayList<>();
    pos++;
    blanks();
    if (pos < text.length() && text.charAt(pos) == ']') {
      pos++;
      return a;
    }
    for (;;) {
      blanks();
      a.add(value(depth));
      blanks();
      if (pos >= text.length()) throw fault("']' expected");
      char c = text.charAt(pos++);
      if (c == ']') return a;
      if (c != ',') throw fault("',' expected");
    }
  }

  private String string() {
    StringBuilder b = new StringBuilder();
    pos++;
    for (;;) {
      if (pos >= text.length()) throw fault("unterminated string");
      char c = text.charAt(pos++);
      if (c == '"') return b.toString();
      if (c < 0x20) throw fault("control character in string");
      if (c != '\\') {
        b.append(c);
        continue;
      }
      if (pos >= text.length()) throw fault("bad escape");
      char e = text.charAt(pos++);
      switch (e) {
        case '"': b.append('"'); break;
        case '\\': b.append('\\'); break;
        case '/': b.append('/'); break;
        case 'b': b.append('\b'); break;
        case 'f': b.append('\f'); break;
        case 'n': b.append('\n'); break;
        case 'r': b.append('\r'); break;
        case 't': b.append('\t'); break;
        case 'u':
          if (pos + 4 > text.length()) throw fault("bad \\u escape");
          try {
            b.append((char) Integer.parseInt(text.substring(pos, pos + 4), 16));
          } catch (NumberFormatException x) {
            throw fault("bad \\u escape");
          }
          pos += 4;
          break;
        default: throw fault("bad escape");
      }
    }
  }

  private Double number() {
    int start = pos;
    while (pos < text.length() && "+-0123456789.eE".indexOf(text.charAt(pos)) >= 0) pos++;
    if (start == pos) throw fault("value expected");
    try {
      return Double.valueOf(text.substring(start, pos));
    } catch (NumberFormatException x) {
      throw fault("bad number");
    }
  }

  // ---- Writing ------------------------------------------------------------

  /** Appends v as compact JSON: Map, List, String, Number, Boolean, null. */
  static void write(StringBuilder out, Object v) {
    if (v == null) {
      out.append("null");
    } else if (v instanceof String) {
      quote(out, (String) v);
    } else if (v instanceof Double || v instanceof Float) {
      double d = ((Number) v).doubleValue();
      if (Double.isNaN(d) || Double.isInfinite(d)) out.append("null");
      else if (d == Math.rint(d) && Math.abs(d) < 1e15) out.append((long) d);
      else out.append(d);
    } else if (v instanceof Number || v instanceof Boolean) {
      out.append(v.toString());
    } else if (v instanceof Map) {
      out.append('{');
      boolean first = true;
      for (Map.Entry<?, ?> e : ((Map<?, ?>) v).entrySet()) {
        if (!first) out.append(',');
        first = false;
        quote(out, String.valueOf(e.getKey()));
        out.append(':');
        write(out, e.getValue());
      }
      out.append('}');
    } else if (v instanceof List) {
      out.append('[');
      boolean first = true;
      for (Object e : (List<?>) v) {
        if (!first) out.append(',');
        first = false;
        write(out, e);
      }
      out.append(']');
    } else {
      quote(out, v.toString());
    }
  }

  static String write(Object v) {
    StringBuilder b = new StringBuilder();
    write(b, v);
    return b.toString();
  }

  static void quote(StringBuilder out, String s) {
    out.append('"');
    for (int i = 0; i < s.length(); i++) {
      char c = s.charAt(i);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:
          // NUL and lone surrogates have no place in the agent's strict
          // reader: they become U+FFFD; other control characters are escaped.
          if (c == 0 || (Character.isSurrogate(c) && !_paired(s, i))) {
            out.append('\ufffd');
          } else if (c < 0x20) {
            out.append(String.format("\\u%04x", (int) c));
          } else {
            out.append(c);
          }
      }
    }
    out.append('"');
  }

  private static boolean _paired(String s, int i) {
    char c = s.charAt(i);
    if (Character.isHighSurrogate(c)) return i + 1 < s.length() && Character.isLowSurrogate(s.charAt(i + 1));
    return i > 0 && Character.isHighSurrogate(s.charAt(i - 1));
  }
}
