package com.brivex.jmx;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.Channels;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;

/**
 * The JMX daemon: one per user account, started by the agent. It connects
 * to the agent's port (TCP 127.0.0.1 with -port=N, else the Unix socket
 * /opt/brivex/port or -socket=PATH), identifies itself, and then obeys the
 * agent's messages:
 *
 * <ul>
 *   <li>0x11111112 query configuration: the JMX commands of this user; each
 *       runs at once when its interval is 0 (once per configuration), else
 *       at every whole multiple of its interval on the wall clock;
 *   <li>0x11111114 bean list request: answered with 0x11111115;
 *   <li>0x11111116 stop, or the connection closing: the daemon exits.
 * </ul>
 *
 * Every query result goes back at once as a 0x11111113 message of one
 * element. Result codes ("errorCode"): 0 the value was read and crosses no
 * threshold; 1 it crosses "warnthreshold"; 2 it crosses "critthreshold"
 * (crossing means reaching or exceeding; when the warning threshold is above
 * the critical one, lower values are worse and crossing means reaching or
 * falling below); -1 the query failed (no matching Java process, attach or
 * connection failure, unknown object, attribute or sub-attribute, time-out),
 * with the reason in "output".
 */
public final class JmxDaemon {
  static final int ID_IDENTIFY = 0x11111111;
  static final int ID_CONFIG = 0x11111112;
  static final int ID_VALUES = 0x11111113;
  static final int ID_BEAN_LIST_REQUEST = 0x11111114;
  static final int ID_BEAN_LIST = 0x11111115;
  static final int ID_STOP = 0x11111116;

  /** Largest message taken from the agent. */
  static final int MAX_MESSAGE = 64 << 20;

  private final DataInputStream in;
  private final DataOutputStream out;
  private final Jvms jvms;
  private final ScheduledExecutorService ticker;
  private final String user = System.getProperty("user.name", "");
  private volatile List<Query> queries = List.of();
  private long configGeneration;

  private JmxDaemon(InputStream in, OutputStream out, long timeoutMillis) {
    this.in = new DataInputStream(new BufferedInputStream(in, 65536));
    this.out = new DataOutputStream(new BufferedOutputStream(out, 65536));
    this.jvms = new Jvms(timeoutMillis);
    this.ticker = Executors.newSingleThreadScheduledExecutor(r -> {
      Thread t = new Thread(r, "jmx-ticker");
      t.setDaemon(true);
      return t;
    });
  }

  public static void main(String[] args) {
    int port = -1;
    String socket = "/opt/brivex/port";
    long timeout = 5000;
    for (String a : args) {
      if (a.startsWith("-port=")) port = Integer.parseInt(a.substring(6));
      else if (a.startsWith("-socket=")) socket = a.substring(8);
      else if (a.startsWith("-timeout=")) timeout = Long.parseLong(a.substring(9));
    }
    Log.open(System.getProperty("brivex.jmx.log"));
    try {
      InputStream in;
      OutputStream out;
      if (port > 0) {
        Socket s = new Socket(InetAddress.getLoopbackAddress(), port);
        s.setTcpNoDelay(true);
        in = s.getInputStream();
        out = s.getOutputStream();
      } else {
        SocketChannel ch = SocketChannel.open(UnixDomainSocketAddress.of(socket));
        in = Channels.newInputStream(ch);
        out = Channels.newOutputStream(ch);
      }
      new JmxDaemon(in, out, timeout).run();
    } catch (IOException e) {
      Log.line("cannot reach the agent: " + e);
    } catch (RuntimeException | Error e) {
      // An Error too: a daemon whose reading loop died must not stay behind.
      Log.line("ended by " + e);
    }
    exit();
  }

  /**
   * Ends the JVM once its agent is gone. A shutdown that does not finish
   * within two seconds (a hook or a library holding it up) is cut short:
   * a daemon never outlives its agent by more than that.
   */
  private static void exit() {
    Thread guard = new Thread(() -> {
      try {
        Thread.sleep(2000);
      } catch (InterruptedException e) {
        // halt at once
      }
      Runtime.getRuntime().halt(0);
    }, "jmx-exit");
    guard.setDaemon(true);
    guard.start();
    System.exit(0);
  }

  private void run() throws IOException {
    Map<String, Object> id = new LinkedHashMap<>();
    id.put("clientname", "JMX Client");
    id.put("user", user);
    id.put("pid", Long.toString(ProcessHandle.current().pid()));
    send(ID_IDENTIFY, Json.write(id).getBytes(StandardCharsets.UTF_8));
    Log.line("connected as " + user);
    for (;;) {
      int length;
      int messageId;
      try {
        length = in.readInt();
        messageId = in.readInt();
      } catch (EOFException e) {
        Log.line("the agent closed the connection");
        return;
      }
      if (length < 0 || length > MAX_MESSAGE) {
        Log.line("message of " + Integer.toUnsignedString(length) + " bytes refused");
        return;
      }
      byte[] payload = new byte[length];
      in.readFully(payload);
      switch (messageId) {
        case ID_CONFIG: configure(payload); break;
        case ID_BEAN_LIST_REQUEST:
          Thread t = new Thread(this::sendBeanList, "jmx-bean-list");
          t.setDaemon(true);
          t.start();
          break;
        case ID_STOP:
          Log.line("stop received");
          return;
        default:
          Log.line("unknown message id " + Integer.toHexString(messageId));
      }
    }
  }

  synchronized void send(int messageId, byte[] payload) {
    try {
      out.writeInt(payload.length);
      out.writeInt(messageId);
      out.write(payload);
      out.flush();
    } catch (IOException e) {
      // The agent went away: the reading loop sees the end and exits.
      Log.line("send failed: " + e);
    }
  }

  // ---- Queries -------------------------------------------------------------

  private void configure(byte[] payload) {
    int n = payload.length;
    while (n > 0 && payload[n - 1] == 0) n--;  // the trailing NUL
    List<Query> list = new ArrayList<>();
    try {
      Object root = Json.parse(new String(payload, 0, n, StandardCharsets.UTF_8));
      Object commands = root instanceof Map ? ((Map<?, ?>) root).get("commands") : null;
      if (commands instanceof List) {
        for (Object c : (List<?>) commands) {
          Query q = Query.of(c);
          if (q != null) list.add(q);
        }
      }
    } catch (IllegalArgumentException e) {
      Log.line("configuration refused: " + e.getMessage());
      return;
    }
    final long generation;
    synchronized (this) {
      generation = ++configGeneration;
    }
    queries = list;
    Log.line("configuration with " + list.size() + " queries");
    ticker.execute(() -> {
      for (Query q : list) {
        if (q.intervalSeconds <= 0) run(q);
      }
    });
    for (Query q : list) {
      if (q.intervalSeconds > 0) schedule(q, generation);
    }
  }

  private synchronized boolean current(long generation) {
    return generation == configGeneration;
  }

  /** Runs q at the next whole multiple of its interval, and again after. */
  private void schedule(Query q, long generation) {
    long period = q.intervalSeconds * 1000;
    long now = System.currentTimeMillis();
    long next = (now / period + 1) * period;
    ticker.schedule(() -> {
      if (!current(generation)) return;
      run(q);
      schedule(q, generation);
    }, next - now, TimeUnit.MILLISECONDS);
  }

  private void run(Query q) {
    jvms.query(q, this::sendResult);
  }

  private void sendResult(Map<String, Object> result) {
    List<Object> one = new ArrayList<>(1);
    one.add(result);
    send(ID_VALUES, Json.write(one).getBytes(StandardCharsets.UTF_8));
  }

  private void sendBeanList() {
    List<Object> list = jvms.beanList(user);
    send(ID_BEAN_LIST, Json.write(list).getBytes(StandardCharsets.UTF_8));
  }
}
