#include "netns.h"

#include <dirent.h>
#include <exception>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "process.h"

namespace testsupport {

namespace {

const std::string name_prefix = "teleslot-test-";
const std::string netns_dir = "/run/netns/";

// `ip args...` on this host within a bound; its output in *out, or on failure
// what failed.
bool run_ip_output(const std::vector<std::string> &args, std::string *out)
{
    // The sbin directories, for a PATH that lacks them.
    std::vector<std::string> words = {access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip"
                                      : access("/sbin/ip", X_OK) == 0   ? "/sbin/ip"
                                                                        : "ip"};
    words.insert(words.end(), args.begin(), args.end());
    run_options options;
    options.merge_streams = true;
    options.no_launcher = true;
    options.timeout = 10;
    run_result got;
    try {
        got = run_here(words, options);
    } catch (const std::exception &failure) {  // guards' destructors call this too
        got.out = failure.what();
    }
    if (got.status == 0) {
        *out = got.out;
        return true;
    }
    std::string command = "ip";
    for (const std::string &arg : args)
        command += " " + arg;
    *out = command + ": status " + std::to_string(got.status) + ": " + got.out;
    return false;
}

// The pids `ip netns pids` lists in the namespace: processes whose network
// namespace it is (a zombie has left it and is not listed).
std::vector<pid_t> processes_in(const std::string &name)
{
    std::vector<pid_t> found;
    std::string out;
    if (!run_ip_output({"netns", "pids", name}, &out))
        return found;
    std::istringstream words(out);
    for (long pid; words >> pid;)
        if (pid > 0)
            found.push_back(static_cast<pid_t>(pid));
    return found;
}

// Kills by pid what is still in the namespace, within a bound: deleting the
// name alone leaves the namespace alive as long as a process is in it. A
// child of ours is reaped; others are reaped by whoever inherited them.
void end_processes_in(const std::string &name)
{
    const auto deadline = deadline_after(10);
    for (std::vector<pid_t> left = processes_in(name); !left.empty(); left = processes_in(name)) {
        for (const pid_t pid : left) {
            kill(pid, SIGKILL);
            // Not a child of ours: waitpid fails at once.
            int raw;
            while (waitpid(pid, &raw, WNOHANG) == 0 && millis_left(deadline) > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (millis_left(deadline) == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Names of namespaces whose making process is gone: a test killed before
// its guards could run.
void remove_abandoned()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    DIR *dir = opendir(netns_dir.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> abandoned;
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, name_prefix.size(), name_prefix) != 0)
            continue;
        const long pid = atol(name.c_str() + name_prefix.size());
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            abandoned.push_back(name);
    }
    closedir(dir);
    for (const std::string &name : abandoned) {
        end_processes_in(name);
        run_ip({"netns", "del", name});
    }
}

}  // namespace

std::string netns_unavailable()
{
    if (geteuid() != 0)
        return "network namespaces need root";
    std::string message;
    if (!run_ip({"-V"}, &message))
        return "no usable ip (iproute2): " + message;
    return "";
}

bool run_ip(const std::vector<std::string> &args, std::string *message)
{
    std::string out;
    const bool done = run_ip_output(args, &out);
    if (!done && message != nullptr)
        *message = out;
    return done;
}

netns::netns(const std::string &role) : name_(name_prefix + std::to_string(getpid()) + "-" + role)
{
    remove_abandoned();
    // A namesake of an earlier process with this pid.
    end_processes_in(name_);
    run_ip({"netns", "del", name_});
    if (!run_ip({"netns", "add", name_}, &error_))
        return;
    fd_ = open((netns_dir + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = "open " + netns_dir + name_ + ": " + strerror(errno);
        return;
    }
    run_ip({"-n", name_, "link", "set", "lo", "up"}, &error_);
}

netns::~netns()
{
    if (fd_ >= 0)
        close(fd_);
    // Its processes are ended by now: the namespace, and its end of every
    // veth pair with the pair, goes with its name.
    run_ip({"netns", "del", name_});
}

std::string join_namespaces(const netns &a, const std::string &address_a, const netns &b,
                            const std::string &address_b, const std::string &link)
{
    std::string message;
    const struct {
        const netns *ns;
        std::string device, address;
    } ends[] = {{&a, link + "a", address_a}, {&b, link + "b", address_b}};
    // Made inside the two namespaces at once: no end is ever seen on this host.
    if (!run_ip({"link", "add", ends[0].device, "netns", a.name(), "type", "veth", "peer", "name", ends[1].device,
                 "netns", b.name()},
                &message))
        return message;
    for (const auto &end : ends)
        if (!run_ip({"-n", end.ns->name(), "addr", "add", end.address, "dev", end.device}, &message) ||
            !run_ip({"-n", end.ns->name(), "link", "set", end.device, "up"}, &message))
            return message;
    return "";
}

inside_netns::inside_netns(const netns &ns)
{
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && ns.fd() >= 0 && setns(ns.fd(), CLONE_NEWNET) == 0;
}

inside_netns::~inside_netns()
{
    if (home_ < 0)
        return;
    // A thread left behind in a namespace about to go would make every later
    // socket of the test's there: nothing sound can follow.
    if (entered_ && setns(home_, CLONE_NEWNET) != 0) {
        perror("setns back to the test's own network namespace");
        abort();
    }
    close(home_);
}

}  // namespace testsupport
