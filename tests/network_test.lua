local rw = require "runwright"
local H = require "helpers"
local unpack = H.unpack

-- Loopback peers, in perl (perl-base is always there). Arguments: a port (0 picks
-- one) and MODE=ADDRESS words sharing that port: accept (listens and accepts,
-- one "conn" line per connection), refuse (bound, not listening: connects are
-- refused) and full (listens with backlog 0 and never accepts; filled until SYNs
-- are dropped, so it does not answer). Prints "port N" when ready.
local PEER = [==[
use strict;
use warnings;
use Socket qw(:DEFAULT inet_pton pack_sockaddr_in6 unpack_sockaddr_in6 IPPROTO_IPV6 IPV6_V6ONLY);
use Fcntl qw(F_GETFL F_SETFL O_NONBLOCK);
$| = 1;
alarm 120;
my ($want, @specs) = @ARGV;

sub sockaddr_for {
    my ($host, $port) = @_;
    return $host =~ /:/
        ? (AF_INET6, pack_sockaddr_in6($port, inet_pton(AF_INET6, $host)))
        : (AF_INET, pack_sockaddr_in($port, inet_pton(AF_INET, $host)));
}

sub setup {
    my ($port) = @_;
    my @socks;
    for my $spec (@specs) {
        my ($mode, $host) = split /=/, $spec, 2;
        my ($fam, $sa) = sockaddr_for($host, $port);
        socket(my $s, $fam, SOCK_STREAM, 0) or die "socket: $!\n";
        setsockopt($s, IPPROTO_IPV6, IPV6_V6ONLY, 1) if $fam == AF_INET6;
        bind($s, $sa) or return ();
        if ($port == 0) {
            my $name = getsockname($s);
            $port = ($fam == AF_INET6 ? (unpack_sockaddr_in6($name))[0] : (unpack_sockaddr_in($name))[0]);
        }
        if ($mode eq 'accept') { listen($s, 64) or die "listen: $!\n" }
        elsif ($mode eq 'full') { listen($s, 0) or die "listen: $!\n" }
        push @socks, [$mode, $host, $s];
    }
    return ($port, @socks);
}

sub fill {
    my ($host, $port) = @_;
    my @clients;
    for (1 .. 16) {
        my ($fam, $sa) = sockaddr_for($host, $port);
        socket(my $c, $fam, SOCK_STREAM, 0) or die "socket: $!\n";
        fcntl($c, F_SETFL, fcntl($c, F_GETFL, 0) | O_NONBLOCK);
        connect($c, $sa);
        push @clients, $c;
        my $w = '';
        vec($w, fileno($c), 1) = 1;
        return @clients if select(undef, $w, undef, 0.3) == 0;
    }
    die "backlog never filled\n";
}

my ($port, @socks);
for (1 .. 50) {
    ($port, @socks) = setup($want);
    last if @socks;
    die "cannot bind $want\n" if $want;
}
die "no free port\n" unless @socks;
my @keep;
push @keep, fill($_->[1], $port) for grep { $_->[0] eq 'full' } @socks;
print "port $port\n";
my @listen = map { $_->[2] } grep { $_->[0] eq 'accept' } @socks;
sleep 1000 unless @listen;
while (1) {
    my $r = '';
    vec($r, fileno($_), 1) = 1 for @listen;
    select($r, undef, undef, undef);
    for my $l (@listen) {
        next unless vec($r, fileno($l), 1);
        if (accept(my $c, $l)) { print "conn\n"; close $c }
    }
}
]==]

-- Tools are no part of what the checked columns check: no preloaded runtime for them.
local PERL = "env -u LD_PRELOAD perl"

local peer_script

-- Starts a peer (see PEER); stop it with p.stop(). p.port is nil when it failed.
local function start_peer(port, ...)
  if not peer_script then
    peer_script = H.tmpname("peer") .. ".pl"
    H.write_file(peer_script, PEER)
  end
  local log = H.tmpname("peer")
  local _, out = H.sh(string.format("%s %s %d %s >%s 2>&1 </dev/null & echo $!", PERL,
    peer_script, port, table.concat({ ... }, " "), log))
  local p = { pid = tonumber(out:match("(%d+)")), log = log }
  function p.conns()
    local n = 0
    for _ in (H.read_file(log) or ""):gmatch("conn\n") do n = n + 1 end
    return n
  end
  function p.stop()
    if p.pid then H.sh("kill " .. p.pid) end
    p.pid = nil
    os.remove(log)
  end
  p.port = H.wait_until(function()
    local d = H.read_file(log) or ""
    return tonumber(d:match("^port (%d+)\n")) or (d:match("\n") and -1)
  end, 10000)
  if p.port == -1 then p.port = nil end
  if not p.port then p.error = H.read_file(log) end
  return p
end

-- A started peer that the test stops whatever happens.
local function peer(...)
  local p = start_peer(0, ...)
  finally(p.stop)
  assert(p.port, "peer did not start: " .. tostring(p.error))
  return p
end

local pack = H.pack

-- Results and elapsed seconds of one probe.
local function probe(...) return H.timed(rw.tcpcheck, ...) end

-- Addresses the resolver gives for name, in its order, one per entry.
local ORACLE = PERL .. [[ -MSocket=:DEFAULT,:addrinfo,inet_ntop,unpack_sockaddr_in6 -e '
  my ($e, @r) = getaddrinfo($ARGV[0], undef, {});
  for (@r) { print $_->{family} == AF_INET6 ? inet_ntop(AF_INET6, (unpack_sockaddr_in6($_->{addr}))[1])
                                            : inet_ntop(AF_INET, (unpack_sockaddr_in($_->{addr}))[1]), "\n" }' ]]

local function resolve(name, prefix)
  local _, out = H.sh((prefix or "") .. ORACLE .. name)
  local list, seen, unique = {}, {}, {}
  for a in out:gmatch("[^\n]+") do
    list[#list + 1] = a
    if not seen[a] then seen[a] = true; unique[#unique + 1] = a end
  end
  return list, unique
end

-- MODE=ADDRESS words for every address in list.
local function specs(mode, list)
  local w = {}
  for i, a in ipairs(list) do w[i] = mode .. "=" .. a end
  return unpack(w)
end

describe("tcpcheck", function()
  it("gives a single nil for bad arguments", function()
    local cases = {
      { n = 0 },
      { n = 1, "127.0.0.1" },
      { n = 2, "", 80 },
      { n = 2, true, 80 },
      { n = 2, {}, 80 },
      { n = 2, nil, 80 },
      { n = 2, "127.0.0.1", 80.5 },
      { n = 2, "127.0.0.1", "http" },
      { n = 2, "127.0.0.1", nil },
      { n = 2, "127.0.0.1", 2147483648 },
    }
    for i, args in ipairs(cases) do
      local r = pack(rw.tcpcheck(unpack(args, 1, args.n)))
      assert.are.equal(1, r.n, "case " .. i)
      assert.is_nil(r[1], "case " .. i)
    end
  end)

  it("connects once to a literal loopback address, or is refused, on both families", function()
    local acc = peer("accept=127.0.0.1", "accept=::1")
    local ref = peer("refuse=127.0.0.1", "refuse=::1")
    H.no_leaks(function()
      for _, host in ipairs({ "127.0.0.1", "::1" }) do
        local before = acc.conns()
        local r = probe(host, acc.port, 2000)
        assert.are.same({ n = 2, true, false }, r, host)
        assert.is_truthy(H.wait_until(function() return acc.conns() == before + 1 end, 3000), host)
        r = probe(host, ref.port, 2000)
        assert.are.same({ n = 2, false, true }, r, host)
      end
    end)
    H.sh("sleep 0.2")
    assert.are.equal(2, acc.conns(), "a literal is tried exactly once")
  end)

  it("takes a number as host in its text form", function()
    -- 2130706433 is no dotted quad, so the resolver reads it (as 127.0.0.1)
    local acc = peer("accept=127.0.0.1")
    assert.are.same({ n = 2, true, false }, (probe(2130706433, acc.port, 2000)))
  end)

  it("uses only the low 16 bits of the port", function()
    local acc = peer("accept=127.0.0.1")
    local ref = peer("refuse=127.0.0.1")
    for _, p in ipairs({ acc.port + 65536, acc.port - 65536, acc.port + 3 * 65536, acc.port - 2 * 65536 }) do
      assert.are.same({ n = 2, true, false }, (probe("127.0.0.1", p, 2000)), "port " .. p)
    end
    assert.are.same({ n = 2, false, true }, (probe("127.0.0.1", ref.port + 65536, 2000)))
    assert.are.same({ n = 2, false, true }, (probe("127.0.0.1", tostring(ref.port - 65536), 2000)))

    local top = start_peer(65535, "accept=127.0.0.1")
    finally(top.stop)
    if not top.port then
      print("port 65535 is taken here; the -1 case was not run")
      return
    end
    assert.are.same({ n = 2, true, false }, (probe("127.0.0.1", -1, 2000)))
  end)

  it("gives up on a peer that does not answer after the time-out", function()
    local full = peer("full=127.0.0.1", "full=::1")
    H.no_leaks(function()
      for _, host in ipairs({ "127.0.0.1", "::1" }) do
        for _, t in ipairs({ 200, "200" }) do
          local r, dt = probe(host, full.port, t)
          assert.are.same({ n = 2, false, false }, r, host)
          assert.is_true(dt >= 0.15 and dt < 0.9, host .. " took " .. dt)
        end
        -- time-out 0: a connection not made at once counts as timed out
        local r, dt = probe(host, full.port, 0)
        assert.are.same({ n = 2, false, false }, r, host)
        assert.is_true(dt < 0.5, host .. " took " .. dt)
      end
    end)
  end)

  it("waits 3000 ms when the time-out is nil, fractional or no number", function()
    local full = peer("full=127.0.0.1")
    for _, t in ipairs({ "nil", 2.5, "soon" }) do
      local r, dt
      if t == "nil" then r, dt = probe("127.0.0.1", full.port, nil) else r, dt = probe("127.0.0.1", full.port, t) end
      assert.are.same({ n = 2, false, false }, r, tostring(t))
      assert.is_true(dt >= 2.8 and dt < 4.5, tostring(t) .. " took " .. dt)
    end
  end)

  it("waits without limit for a negative time-out", function()
    local full = peer("full=127.0.0.1")
    local rc, out = H.run_lua(string.format([[
      io.write("waiting\n") io.flush()
      print(rw.tcpcheck("127.0.0.1", %d, -1))
    ]], full.port), { prefix = "timeout 1.5" })
    assert.are.equal(124, rc, "still waiting when ended")
    assert.are.equal("waiting\n", out)
  end)

  it("goes on with what is left of its time-out after an interrupted wait", function()
    -- The stand-alone interpreter catches SIGINT while a script runs and raises
    -- "interrupted!" at the next hook, so poll sees EINTR and nothing dies.
    local full = peer("full=127.0.0.1")
    local rc, out, err = H.run_lua(string.format([[
      local function now()
        local f = io.open("/proc/uptime") local s = f:read("*l") f:close()
        return tonumber(s:match("^%%S+"))
      end
      local f = io.open("/proc/self/stat") local pid = f:read("*l"):match("^%%d+") f:close()
      os.execute("(sleep 1; kill -INT " .. pid .. ") >/dev/null 2>&1 &")
      local t0 = now()
      local ok, e = pcall(function() rw.tcpcheck("127.0.0.1", %d, 2000) end)
      io.write(tostring(e), " ", now() - t0, "\n")
    ]], full.port))
    assert.are.equal(0, rc, err)
    local e, dt = out:match("^(.-) (%S+)\n$")
    assert.is_truthy(e and e:match("interrupted"), out)
    dt = tonumber(dt)
    -- the signal comes a second or more after the start (later where starting the
    -- sleep and kill is slow, as on an emulated machine); the whole time-out again
    -- would take 3 s or more
    assert.is_true(dt >= 1.95 and dt < 2.9, "took " .. dt)
    assert.are.equal("", err)
  end)

  describe("resolves names", function()
    local has_localhost = (H.read_file("/etc/hosts") or ""):match("%f[%w]localhost%f[%W]") ~= nil

    it("and walks every entry for localhost, one time-out each", function()
      -- only a name the hosts file holds: nothing may go to a name server
      assert.is_true(has_localhost, "/etc/hosts has no localhost line")
      local list, unique = resolve("localhost")
      assert.is_true(#list >= 1)

      local acc = peer(specs("accept", unique))
      assert.are.same({ n = 2, true, false }, (probe("localhost", acc.port, 2000)))
      assert.is_truthy(H.wait_until(function() return acc.conns() == 1 end, 3000))
      H.sh("sleep 0.2")
      assert.are.equal(1, acc.conns(), "a connection ends the walk")

      local ref = peer(specs("refuse", unique))
      assert.are.same({ n = 2, false, true }, (probe("localhost", ref.port, 2000)))

      local full = peer(specs("full", unique))
      local r, dt = H.no_leaks(function() return probe("localhost", full.port, 200) end)
      assert.are.same({ n = 2, false, false }, r)
      -- each entry gets a fresh socket and a full wait of its own
      assert.is_true(dt >= 0.2 * #list - 0.05 and dt < 0.2 * #list + 1.5,
        #list .. " entries took " .. dt)
    end)

    -- A hosts file of the test's own, in a mount namespace: files only, no DNS.
    local hosts_dir
    local function ns_prefix()
      return string.format([[unshare -rm sh -c 'mount --bind %s/hosts /etc/hosts && ]] ..
        [[mount --bind %s/nsswitch.conf /etc/nsswitch.conf && exec "$@"' sh ]], hosts_dir, hosts_dir)
    end
    local ns_ok = H.sh("unshare -rm true") == 0

    before_each(function()
      hosts_dir = H.tmpdir("hosts")
      H.write_file(hosts_dir .. "/hosts", "127.0.0.1 rw-pair\n::1 rw-pair\n")
      H.write_file(hosts_dir .. "/nsswitch.conf", "hosts: files\n")
      H.sh("chmod 755 " .. hosts_dir .. " && chmod 644 " .. hosts_dir .. "/*")
    end)
    after_each(function() H.rmtree(hosts_dir) end)

    -- Runs probes in the namespace; one {connected, refused, count, seconds} per probe.
    local function ns_probes(probes)
      local calls = {}
      for _, a in ipairs(probes) do
        calls[#calls + 1] = string.format("probe(%q, %d, %d)", a[1], a[2], a[3])
      end
      local rc, out, err = H.run_lua([[
        local function now()
          local f = io.open("/proc/uptime") local s = f:read("*l") f:close()
          return tonumber(s:match("^%S+"))
        end
        local function pack(...) return { n = select("#", ...), ... } end
        function probe(...)
          local t0 = now()
          local r = pack(rw.tcpcheck(...))
          io.write(tostring(r[1]), " ", tostring(r[2]), " ", r.n, " ", now() - t0, "\n")
        end
      ]] .. table.concat(calls, "\n"), { prefix = ns_prefix() })
      assert.are.equal(0, rc, err)
      assert.are.equal("", err)
      local results = {}
      for c, r, n, dt in out:gmatch("(%S+) (%S+) (%d+) (%S+)\n") do
        results[#results + 1] = { c, r, tonumber(n), tonumber(dt) }
      end
      assert.are.equal(#probes, #results, out)
      return results
    end

    it("in the resolver's order, the first decisive entry ending the walk", function()
      if not ns_ok then
        print("no user namespaces here; resolver-order cases not run")
        return
      end
      local list, unique = resolve("rw-pair", ns_prefix())
      assert.are.equal(2, #unique, "hosts file not in effect")
      local first, second = unique[1], unique[2]
      local ahead = 0 -- entries tried before the second address comes up
      while list[ahead + 1] == first do ahead = ahead + 1 end

      local refuse_first = peer("refuse=" .. first, "accept=" .. second)
      local accept_first = peer("accept=" .. first, "refuse=" .. second)
      local silent_first = peer("full=" .. first, "accept=" .. second)
      local r = ns_probes({
        { "rw-pair", refuse_first.port, 2000 },
        { "rw-pair", accept_first.port, 2000 },
        { "rw-pair", silent_first.port, 200 },
        { "rw-nowhere", accept_first.port, 2000 },
      })
      assert.are.same({ "false", "true", 2 }, { r[1][1], r[1][2], r[1][3] })
      assert.are.same({ "true", "false", 2 }, { r[2][1], r[2][2], r[2][3] })
      assert.are.same({ "true", "false", 2 }, { r[3][1], r[3][2], r[3][3] })
      assert.is_true(r[3][4] >= 0.2 * ahead - 0.05 and r[3][4] < 0.2 * ahead + 1.5,
        ahead .. " silent entries took " .. r[3][4])
      assert.are.same({ "false", "false", 2 }, { r[4][1], r[4][2], r[4][3] })

      assert.is_truthy(H.wait_until(function() return silent_first.conns() == 1 end, 3000))
      H.sh("sleep 0.2")
      assert.are.equal(0, refuse_first.conns(), "no entry after a refusal is tried")
      assert.are.equal(1, accept_first.conns())
      assert.are.equal(1, silent_first.conns())
    end)
  end)

  it("reports sockets it cannot create", function()
    local acc = peer("accept=127.0.0.1", "accept=::1")
    local rc, out, err = H.run_lua(string.format([[
      local keep, msg = {}
      while true do
        local f, m = io.open("/dev/null")
        if not f then msg = m break end
        keep[#keep + 1] = f
      end
      io.write(msg:match(": (.*)$"), "\n")
      local function show(...) io.write(select("#", ...), " ", tostring((...)), " ", tostring(select(2, ...)), "\n") end
      show(rw.tcpcheck("127.0.0.1", %d, 2000))
      keep[#keep]:close()
      keep[#keep] = nil
      show(rw.tcpcheck("127.0.0.1", %d, 2000))
      show(rw.tcpcheck("::1", %d, 2000))
    ]], acc.port, acc.port, acc.port), { prefix = "ulimit -n 64;" })
    assert.are.equal(0, rc, err)
    local text = out:match("^([^\n]+)\n")
    assert.is_truthy(text, out)
    -- no IPv4 socket: nil, false; no IPv6 socket: IPv4 works, IPv6 fails as an attempt
    assert.are.equal(text .. "\n2 nil false\n2 true false\n2 false false\n", out)
    assert.are.equal(
      "Error, failed to create ipv4 TCP socket: " .. text .. "\n" ..
      "Error, failed to create ipv6 TCP socket: " .. text .. "\n" ..
      "Error, failed to create ipv6 TCP socket: " .. text .. "\n", err)
  end)
end)

describe("tcpcheck under faults", function()
  local lib = os.getenv("RUNWRIGHT_FAULTLIB")
  local it_faults = lib and it or pending

  -- Runs code in a child with the fault interposer preloaded (global fault) and
  -- lowest_free(), the descriptor the next socket gets. Returns output and standard error.
  local function with_faults(code, ...)
    local rc, out, err = H.run_lua(
      'fault = assert(package.loadlib(os.getenv("RUNWRIGHT_FAULTLIB"), "luaopen_rwfault"))()\n'
      .. 'function lowest_free() local fd = rw.open("/"); rw.closefd(fd); return fd end\n'
      .. 'function show(...) io.write(select("#", ...), " ", tostring((...)), " ", tostring(select(2, ...)), "\\n") end\n'
      .. string.format(code, ...), { prefix = "env LD_PRELOAD=" .. H.shell_quote(lib or "") })
    assert.are.equal(0, rc, err)
    return out, err
  end

  it_faults("goes on without IPv6 sockets", function()
    local acc = peer("accept=127.0.0.1", "accept=::1")
    local out, err = with_faults([[
      assert(fault.arm("socket/10:*:EAFNOSUPPORT"))
      local free = lowest_free()
      show(rw.tcpcheck("127.0.0.1", %d, 2000))
      show(rw.tcpcheck("::1", %d, 2000))
      io.write(fault.disarm(), " ", tostring(lowest_free() == free), "\n")
    ]], acc.port, acc.port)
    assert.are.equal("2 true false\n2 false false\n2 true\n", out)
    local line = "Error, failed to create ipv6 TCP socket: Address family not supported by protocol\n"
    assert.are.equal(line .. line, err)
  end)

  it_faults("writes the socket and the reason when the wait or the error flag fail", function()
    local full = peer("full=127.0.0.1", "full=::1")
    local acc = peer("accept=127.0.0.1")
    local out, err = with_faults([[
      local free, after = rw.open("/"), rw.open("/")
      rw.closefd(free)
      rw.closefd(after)
      assert(fault.arm("poll:*:EIO"))
      show(rw.tcpcheck("127.0.0.1", %d, 2000))
      show(rw.tcpcheck("::1", %d, 2000))
      assert(fault.arm("getsockopt:*:ENOBUFS"))
      show(rw.tcpcheck("127.0.0.1", %d, 2000))
      fault.disarm()
      io.write(free, " ", after, " ", tostring(lowest_free() == free), "\n")
    ]], full.port, full.port, acc.port)
    local free, after = out:match("(%d+) (%d+) true\n$")
    assert.is_truthy(free, out)
    -- the IPv4 socket comes first, the IPv6 one right after it
    assert.are.equal("2 false false\n2 false false\n2 false false\n" .. free .. " " .. after .. " true\n", out)
    assert.are.equal(
      "Error, failed to poll(" .. free .. "): Input/output error\n" ..
      "Error, failed to poll(" .. after .. "): Input/output error\n" ..
      "Error, failed to get error flag for socket " .. free .. ": No buffer space available\n", err)
  end)

  it_faults("polls again after EINTR, with what is left of the time-out", function()
    local acc = peer("accept=127.0.0.1")
    local full = peer("full=127.0.0.1")
    local out, err = with_faults([[
      local function now() local f = io.open("/proc/uptime") local s = f:read("*n") f:close() return s end
      assert(fault.arm("poll:1-3:EINTR"))
      show(rw.tcpcheck("127.0.0.1", %d, 2000))
      io.write(fault.disarm(), " ", fault.attempts(1), "\n")
      fault.alarm_after(1000000)
      local t0 = now()
      show(rw.tcpcheck("127.0.0.1", %d, 1200))
      io.write(fault.caught(), " ", now() - t0, "\n")
    ]], acc.port, full.port)
    local head, caught, dt = out:match("^(.-\n)(%d+) (%S+)\n$")
    assert.are.equal("2 true false\n3 4\n2 false false\n", head, out)
    assert.are.equal("1", caught)
    assert.is_true(tonumber(dt) >= 1.15 and tonumber(dt) < 1.9, "took " .. dt)
    assert.are.equal("", err)
  end)

  it_faults("renews a failed socket before the next entry, and keeps trying when it cannot", function()
    local list, unique = resolve("localhost")
    local acc = peer(specs("accept", unique))
    local full = peer(specs("full", unique))
    local out, err = with_faults([[
      local function now() local f = io.open("/proc/uptime") local s = f:read("*n") f:close() return s end
      local free = lowest_free()
      -- the first entry cannot connect: the next one does, on a fresh socket
      assert(fault.arm("connect:1:ENETUNREACH"))
      show(rw.tcpcheck("localhost", %d, 2000))
      io.write(fault.disarm(), " ", fault.attempts(1), "\n")
      -- no second socket of any family: the first wait is the only one
      assert(fault.arm("socket:3+:EMFILE"))
      local t0 = now()
      show(rw.tcpcheck("localhost", %d, 300))
      io.write(fault.attempts(1) - 2, " ", now() - t0, "\n")
      assert(fault.arm("getaddrinfo:1:-2"))
      show(rw.tcpcheck("localhost", %d, 2000))
      fault.disarm()
      io.write(tostring(lowest_free() == free), "\n")
    ]], acc.port, full.port, acc.port)
    local renewals, dt = out:match("\n(%d+) (%S+)\n2 false false\ntrue\n$")
    assert.is_truthy(renewals, out)
    assert.are.equal("2 true false\n1 2\n2 false false\n" .. renewals .. " " .. dt ..
      "\n2 false false\ntrue\n", out)
    -- one failed re-creation per entry of the list
    assert.are.equal(#list, tonumber(renewals))
    -- one wait for each family, EBADF at once for the entries after it
    assert.is_true(tonumber(dt) >= 0.25 and tonumber(dt) < 0.3 * #unique + 0.25, "took " .. dt)
    local lines = {}
    for i, a in ipairs(list) do
      lines[i] = "Error, failed to create ipv" .. (a:match(":") and 6 or 4) ..
        " TCP socket: Too many open files\n"
    end
    assert.are.equal(table.concat(lines), err)
    H.sh("sleep 0.2")
    assert.are.equal(1, acc.conns(), "an unresolved name tries nothing")
  end)
end)
