package com.brivex.jmx;

import com.sun.tools.attach.VirtualMachine;
import com.sun.tools.attach.VirtualMachineDescriptor;
import java.lang.reflect.Array;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionException;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;
import java.util.regex.Pattern;
import java.util.regex.PatternSyntaxException;
import javax.management.MBeanAttributeInfo;
import javax.management.MBeanServerConnection;
import javax.management.ObjectName;
import javax.management.openmbean.CompositeData;
import javax.management.remote.JMXConnector;
import javax.management.remote.JMXConnectorFactory;
import javax.management.remote.JMXServiceURL;

/**
 * The Java processes of this daemon's user and one JMX connection to each,
 * kept while the process lives. Every process has a thread of its own that
 * runs its queries, each bounded by the time-out: a process that does not
 * answer holds up only itself. After a time-out its connection is given up
 * and, until the stuck call returns, its queries fail at once (so one stuck
 * process costs one thread, never more).
 */
final class Jvms {
  private static final long SELF = ProcessHandle.current().pid();

  private final long timeoutMillis;
  private final String user = System.getProperty("user.name", "");
  private final Map<String, Handle> handles = new ConcurrentHashMap<>();
  private final Map<String, Handle> stuck = new ConcurrentHashMap<>();

  Jvms(long timeoutMillis) {
    this.timeoutMillis = timeoutMillis;
  }

  /** One Java process: its thread and its connection (made on first use). */
  private final class Handle {
    final String pid;
    final String name;
    final ExecutorService thread;
    JMXConnector connector;  // used on the handle's thread only
    MBeanServerConnection server;
    final AtomicInteger inFlight = new AtomicInteger();

    Handle(String pid, String name) {
      this.pid = pid;
      this.name = name;
      this.thread = Executors.newSingleThreadExecutor(r -> {
        Thread t = new Thread(r, "jmx-" + pid);
        t.setDaemon(true);
        return t;
      });
    }

    MBeanServerConnection server() throws Exception {
      if (server != null) return server;
      VirtualMachine vm = VirtualMachine.attach(pid);
      String address;
      try {
        address = vm.startLocalManagementAgent();
      } finally {
        vm.detach();
      }
      connector = JMXConnectorFactory.connect(new JMXServiceURL(address));
      server = connector.getMBeanServerConnection();
      return server;
    }

    void disconnect() {
      server = null;
      if (connector != null) {
        try {
          connector.close();
        } catch (Exception e) {
          // gone already
        }
        connector = null;
      }
    }

    /** Runs task on the handle's thread, bounded by the time-out. */
    <T> CompletableFuture<T> submit(Callable<T> task) {
      CompletableFuture<T> f = new CompletableFuture<>();
      inFlight.incrementAndGet();
      try {
        thread.execute(() -> {
          try {
            f.complete(task.call());
          } catch (Throwable t) {
            // A broken connection is made again by the next query.
            disconnect();
            f.completeExceptionally(t);
          } finally {
            inFlight.decrementAndGet();
            release();
          }
        });
      } catch (RuntimeException rejected) {
        inFlight.decrementAndGet();
        f.completeExceptionally(new IllegalStateException("process handle closed"));
      }
      return f.orTimeout(timeoutMillis, TimeUnit.MILLISECONDS).whenComplete((v, e) -> {
        if (unwrap(e) instanceof TimeoutException && handles.remove(pid, this)) {
          Log.line("process " + pid + " did not answer within " + timeoutMillis + " ms");
          stuck.put(pid, this);
          // The call may have returned meanwhile: then nothing is stuck.
          if (inFlight.get() == 0) release();
        }
      });
    }

    /** Once a stuck call has returned: the handle goes, queries may start again. */
    private void release() {
      if (inFlight.get() == 0 && stuck.remove(pid, this)) {
        thread.execute(this::disconnect);
        thread.shutdown();
      }
    }

    void close() {
      thread.execute(this::disconnect);
      thread.shutdown();
    }
  }

  private static final long LIST_KEPT_MILLIS = 1000;
  private Map<String, VirtualMachineDescriptor> listed = Map.of();
  private long listedAt;

  /**
   * The Java processes of this user, except this daemon, by pid: listed
   * again when the last list is a second old (queries due together share it).
   */
  private synchronized Map<String, VirtualMachineDescriptor> list() {
    long now = System.nanoTime();
    if (listedAt != 0 && now - listedAt < LIST_KEPT_MILLIS * 1_000_000) return listed;
    listed = listNow();
    listedAt = now;
    return listed;
  }

  private Map<String, VirtualMachineDescriptor> listNow() {
    Map<String, VirtualMachineDescriptor> found = new LinkedHashMap<>();
    for (VirtualMachineDescriptor d : VirtualMachine.list()) {
      long pid;
      try {
        pid = Long.parseLong(d.id());
      } catch (NumberFormatException e) {
        continue;
      }
      if (pid == SELF) continue;
      // Only the processes of this daemon's own user (a daemon running as
      // root would see every user's).
      String owner = ProcessHandle.of(pid).flatMap(p -> p.info().user()).orElse(null);
      if (owner != null && !owner.equals(user)) continue;
      found.put(d.id(), d);
    }
    // Processes that ended take their connections with them.
    for (Map.Entry<String, Handle> e : handles.entrySet()) {
      if (!found.containsKey(e.getKey()) && handles.remove(e.getKey(), e.getValue())) {
        e.getValue().close();
      }
    }
    return found;
  }

  private Handle handle(VirtualMachineDescriptor d) {
    return handles.computeIfAbsent(d.id(), pid -> new Handle(pid, name(d)));
  }

  private static String name(VirtualMachineDescriptor d) {
    String n = d.displayName();
    return n == null || n.isEmpty() ? d.id() : n;
  }

  /**
   * A process matches when process is its pid, or a regular expression
   * found in its display name (main class or jar and arguments); a text
   * that is not a valid expression is looked for as it stands.
   */
  static boolean matches(String process, String pid, String displayName) {
    if (process.equals(pid)) return true;
    if (process.chars().allMatch(Character::isDigit)) return false;
    try {
      return Pattern.compile(process).matcher(displayName).find();
    } catch (PatternSyntaxException e) {
      return displayName.contains(process);
    }
  }

  /** Runs q against every matching process; each result goes to sink. */
  void query(Query q, Consumer<Map<String, Object>> sink) {
    long start = System.currentTimeMillis();
    int matched = 0;
    for (VirtualMachineDescriptor d : list().values()) {
      String displayName = name(d);
      if (!matches(q.process, d.id(), displayName)) continue;
      matched++;
      long pid = Long.parseLong(d.id());
      if (stuck.containsKey(d.id())) {
        sink.accept(result(q, start, pid, displayName, -1, "an earlier query of this process has not returned"));
        continue;
      }
      Handle h = handle(d);
      h.submit(() -> read(h, q)).whenComplete((value, e) -> {
        if (e == null) {
          sink.accept(result(q, start, pid, displayName, q.code(value), text(value)));
        } else {
          sink.accept(result(q, start, pid, displayName, -1, reason(unwrap(e))));
        }
      });
    }
    if (matched == 0) {
      sink.accept(result(q, start, 0, "", -1, "no Java process of user " + user + " matches " + q.process));
    }
  }

  private static Object read(Handle h, Query q) throws Exception {
    Object v = h.server().getAttribute(new ObjectName(q.object), q.attribute);
    if (q.subattribute == null) return v;
    if (!(v instanceof CompositeData)) {
      throw new IllegalArgumentException("attribute " + q.attribute + " holds no composite data");
    }
    CompositeData c = (CompositeData) v;
    if (!c.containsKey(q.subattribute)) {
      throw new IllegalArgumentException("no item " + q.subattribute + " in " + q.attribute);
    }
    return c.get(q.subattribute);
  }

  private static Map<String, Object> result(Query q, long start, long pid, String vm, int code, String output) {
    Map<String, Object> r = new LinkedHashMap<>();
    r.put("name", q.name);
    r.put("groupid", q.groupid);
    r.put("output", output);
    r.put("errorCode", code);
    r.put("millisSince1970", start);
    r.put("pid", pid);
    r.put("virtualMachineName", vm);
    return r;
  }

  static String text(Object v) {
    if (v == null) return "null";
    if (v.getClass().isArray()) {
      StringBuilder b = new StringBuilder("[");
      for (int i = 0; i < Array.getLength(v); i++) {
        if (i > 0) b.append(", ");
        b.append(text(Array.get(v, i)));
      }
      return b.append(']').toString();
    }
    if (v instanceof CompositeData) {
      CompositeData c = (CompositeData) v;
      StringBuilder b = new StringBuilder("{");
      boolean first = true;
      for (String key : new TreeSet<>(c.getCompositeType().keySet())) {
        if (!first) b.append(", ");
        first = false;
        b.append(key).append('=').append(text(c.get(key)));
      }
      return b.append('}').toString();
    }
    return v.toString();
  }

  private static Throwable unwrap(Throwable e) {
    while ((e instanceof CompletionException || e instanceof ExecutionException) && e.getCause() != null) {
      e = e.getCause();
    }
    return e;
  }

  private String reason(Throwable e) {
    if (e instanceof TimeoutException) return "no answer within " + timeoutMillis + " ms";
    String m = e.getMessage();
    return e.getClass().getSimpleName() + (m == null ? "" : ": " + m);
  }

  // ---- Bean list -----------------------------------------------------------

  /** One entry per Java process of this user that answered in time. */
  List<Object> beanList(String user) {
    List<CompletableFuture<Map<String, Object>>> pending = new ArrayList<>();
    for (VirtualMachineDescriptor d : list().values()) {
      if (stuck.containsKey(d.id())) continue;
      Handle h = handle(d);
      pending.add(h.submit(() -> entry(h, user)));
    }
    List<Object> list = new ArrayList<>();
    for (CompletableFuture<Map<String, Object>> f : pending) {
      try {
        list.add(f.get());
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
        break;
      } catch (ExecutionException e) {
        Log.line("bean list: " + reason(unwrap(e)));
      }
    }
    return list;
  }

  private static Map<String, Object> entry(Handle h, String user) throws Exception {
    MBeanServerConnection s = h.server();
    List<Object> objects = new ArrayList<>();
    Set<ObjectName> seen = new HashSet<>();
    for (ObjectName n : new TreeSet<>(s.queryNames(null, null))) {
      if (!seen.add(n)) continue;
      List<Object> attributes = new ArrayList<>();
      try {
        for (MBeanAttributeInfo a : s.getMBeanInfo(n).getAttributes()) attributes.add(a.getName());
      } catch (Exception e) {
        continue;  // unregistered meanwhile, or no information to give
      }
      Map<String, Object> o = new LinkedHashMap<>();
      o.put("name", n.getCanonicalName());
      o.put("attributes", attributes);
      objects.add(o);
    }
    Map<String, Object> e = new LinkedHashMap<>();
    e.put("process", h.name);
    e.put("pid", h.pid);
    e.put("user", user);
    e.put("objects", objects);
    return e;
  }
}
