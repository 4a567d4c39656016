import java.lang.management.ManagementFactory;
import javax.management.MBeanServer;
import javax.management.ObjectName;
import javax.management.openmbean.CompositeData;
import javax.management.openmbean.CompositeDataSupport;
import javax.management.openmbean.CompositeType;
import javax.management.openmbean.OpenType;
import javax.management.openmbean.SimpleType;

/**
 * A Java program of the tests with one known MBean, "brivex.test:type=Probe":
 * Count (int, 42), Point (composite data, x = 7 and y = 9) and Stuck (never
 * answers: a JVM that holds up its queries). Prints "ready" once the bean is
 * registered and then waits until it is killed.
 */
public final class JmxProbeApp {
  public interface ProbeMBean {
    int getCount();
    CompositeData getPoint();
    int getStuck();
  }

  public static final class Probe implements ProbeMBean {
    public int getCount() {
      return 42;
    }

    public CompositeData getPoint() {
      try {
        CompositeType t = new CompositeType("Point", "a point", new String[] {"x", "y"},
            new String[] {"x", "y"}, new OpenType<?>[] {SimpleType.INTEGER, SimpleType.INTEGER});
        return new CompositeDataSupport(t, new String[] {"x", "y"}, new Object[] {7, 9});
      } catch (Exception e) {
        throw new IllegalStateException(e);
      }
    }

    public int getStuck() {
      for (;;) {
        try {
          Thread.sleep(3_600_000);
        } catch (InterruptedException e) {
          // stays stuck
        }
      }
    }
  }

  public static void main(String[] args) throws Exception {
    MBeanServer server = ManagementFactory.getPlatformMBeanServer();
    server.registerMBean(new Probe(), new ObjectName("brivex.test:type=Probe"));
    System.out.println("ready");
    System.out.flush();
    Thread.sleep(Long.MAX_VALUE);
  }
}
