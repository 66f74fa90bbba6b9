#!/bin/busybox sh
# /init of the kernel test's VM. Loads the CAN modules, makes vcan0 and runs /cases.sh, which
# calls run_case for every case after defining the case's traffic. Each result goes to the
# console in base64 between markers, so that nothing in it is lost or mangled on its way out;
# the host decodes and compares. The VM powers itself off at the end, and after WATCHDOG
# seconds whatever happens.

WATCHDOG=200
# A listener that outlives this is killed, and its case fails on the status.
LISTENER_SECONDS=40

/bin/busybox mkdir -p /proc /sys /dev /tmp /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

# From here on only emergencies reach the console: a kernel line must not split a result.
echo 1 >/proc/sys/kernel/printk

# The first console line can share SeaBIOS's escape codes.
echo
echo "@@init"

(
	sleep $WATCHDOG
	echo "@@watchdog"
	poweroff -f
) &

finish()
{
	echo "@@done $1"
	sync
	poweroff -f
	sleep 10
}

for module in can can-raw can-j1939 can-dev vcan; do
	if ! insmod /modules/$module.ko; then
		finish "insmod $module failed"
	fi
done
if ! ip link add dev vcan0 type vcan || ! ip link set vcan0 up; then
	finish "cannot create vcan0"
fi

# A user without root's privileges, for a listener that may not force its receive queue; root
# for tcpdump to look up when it stays root.
mkdir -p /etc
printf 'root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n' >/etc/passwd
printf 'root:x:0:\nnogroup:x:65534:\n' >/etc/group

# await_call PID CALL...: returns once the process sleeps in one of the x86-64 system calls
# numbered CALL, or has ended; gives up after ten seconds.
await_call()
{
	pid=$1
	shift
	tries=0
	while [ $tries -lt 100 ]; do
		stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 0
		state=$(echo "$stat" | cut -d ' ' -f 3)
		if [ "$state" = Z ]; then
			return 0
		fi
		call=$(cut -d ' ' -f 1 "/proc/$pid/syscall" 2>/dev/null)
		if [ "$state" = S ]; then
			for wanted in "$@"; do
				if [ "$call" = "$wanted" ]; then
					return 0
				fi
			done
		fi
		sleep 0.1
		tries=$((tries + 1))
	done
	echo "await_call: $pid never blocked in system call $*" >>/tmp/log
}

# Returns once the listener sits in its receive with nothing left to read: recvfrom (45), or
# recvmsg (47) where it takes the kernel's receive times.
await_receive()
{
	await_call "$1" 45 47
}

emit()
{
	echo "@@case $1"
	echo "@@stdout"
	base64 /tmp/out
	echo "@@stderr"
	base64 /tmp/err
	echo "@@log"
	base64 /tmp/log
	echo "@@status $2"
	echo "@@end $1"
}

# run_case NAME STOP ARGUMENT...: starts the listener with the arguments, sends the case's
# traffic once the listener waits in its receive, then sends it signal STOP (INT or TERM), or
# nothing for none, and waits for it to end.
run_case()
{
	name=$1
	stop=$2
	shift 2

	: >/tmp/log
	timeout -s KILL $LISTENER_SECONDS /test/n2k-listen "$@" >/tmp/out 2>/tmp/err &
	listener=$!
	await_receive $listener

	traffic >>/tmp/log 2>&1

	# Lets the last message travel through the stack before the listener is stopped.
	sleep 1
	await_receive $listener
	if [ "$stop" != none ]; then
		kill "-$stop" $listener
	fi
	wait $listener
	status=$?

	# A case may have taken the interface down.
	ip link set vcan0 up
	emit "$name" $status
}

# Readers of the listener's standard output, for run_reader_case. Each stops at /tmp/out's end
# when the listener closes its end.

# Takes nothing while the listener is not blocked in a write (x86-64 system call 1), then
# nothing for one second more, then everything: a log on an SD card that flushes, or a pipe
# reader paused, while the bus goes on.
stalling_reader()
{
	while [ ! -s /tmp/listener.pid ]; do
		sleep 0.02
	done
	pid=$(cat /tmp/listener.pid)
	while [ -e "/proc/$pid" ] && [ "$(cut -d ' ' -f 1 "/proc/$pid/syscall" 2>/dev/null)" != 1 ]; do
		sleep 0.02
	done
	sleep 1
	exec cat
}

# Takes 512 bytes at a time, about 20 kB a second in all, until the traffic is over, then
# everything at once.
slow_reader()
{
	while [ ! -e /tmp/traffic.done ]; do
		dd bs=512 count=1 2>/dev/null
		usleep 20000
	done
	exec cat
}

# Takes nothing until the pipe, shrunk to one page, is full and the listener is blocked in
# its write, then nothing for a second more, then everything; says on standard error when
# each happened.
pipe_stalling_reader()
{
	exec /test/pipe_stall /tmp/listener.pid
}

# run_reader_case NAME STOP READER USER ARGUMENT...: like run_case, but the listener runs as
# USER (root, or nobody, who may not force its receive queue) with standard output through a
# pipe to the function READER. Once the traffic is over the reader takes everything, and the
# listener is stopped once it has printed what its queue held and waits for more.
run_reader_case()
{
	name=$1
	stop=$2
	reader=$3
	user=$4
	shift 4

	: >/tmp/log
	rm -f /tmp/listener.pid /tmp/traffic.done /tmp/stdout.pipe
	mkfifo /tmp/stdout.pipe
	$reader </tmp/stdout.pipe >/tmp/out 2>>/tmp/log &
	reader_pid=$!
	if [ "$user" = root ]; then
		timeout -s KILL $LISTENER_SECONDS /test/n2k-listen "$@" >/tmp/stdout.pipe 2>/tmp/err &
	else
		# su and its shell exec in place, so the pid stays the listener's.
		timeout -s KILL $LISTENER_SECONDS su -s /bin/sh -c "exec /test/n2k-listen $*" "$user" \
			>/tmp/stdout.pipe 2>/tmp/err &
	fi
	listener=$!
	echo $listener >/tmp/listener.pid
	await_receive $listener

	# The pace the bus really had, for a failure's report.
	began=$(cut -d ' ' -f 1 /proc/uptime)
	traffic >>/tmp/log 2>&1
	echo "traffic from $began to $(cut -d ' ' -f 1 /proc/uptime) s of uptime" >>/tmp/log
	touch /tmp/traffic.done

	sleep 1
	await_receive $listener
	kill "-$stop" $listener
	wait $listener
	status=$?
	wait $reader_pid
	emit "$name" $status
}

# emit_files NAME STATUS OUT ERR: emits a result whose standard output and error are files.
emit_files()
{
	cp "$3" /tmp/out
	cp "$4" /tmp/err
	emit "$1" "$2"
}

# run_recording NAME ARGUMENTS...: one listener for each ARGUMENTS (a whole argument list in
# one word) listens live while candump -L records the case's traffic, and tcpdump too where the
# VM has it; then each listener reads the recordings with -r. Emits NAME_live_K, NAME_log_K
# and NAME_pcap_K for the K-th ARGUMENTS, counting from 1, and NAME_recording, whose standard
# output is the candump log and whose standard error is the pcap file.
run_recording()
{
	name=$1
	shift

	: >/tmp/log
	rm -rf /tmp/rec
	mkdir -p /tmp/rec
	: >/tmp/rec/vcan0.pcap
	candump -L vcan0 >/tmp/rec/vcan0.log 2>>/tmp/log &
	candump_pid=$!
	tcpdump_pid=
	if [ -x /bin/tcpdump ]; then
		# Each packet goes to the file as it comes, and tcpdump stays root rather than
		# switching to a tcpdump user, which the VM lacks.
		tcpdump -i vcan0 -U -Z root -w /tmp/rec/vcan0.pcap 2>>/tmp/log &
		tcpdump_pid=$!
	fi
	listeners=
	k=0
	for arguments in "$@"; do
		k=$((k + 1))
		# shellcheck disable=SC2086 # each word an argument
		timeout -s KILL $LISTENER_SECONDS /test/n2k-listen $arguments \
			>/tmp/rec/live$k.out 2>/tmp/rec/live$k.err &
		listeners="$listeners $!"
	done
	for pid in $listeners; do
		await_receive "$pid"
	done
	# candump waits in select (23) or pselect6 (270), tcpdump in poll (7) or ppoll (271).
	await_call "$candump_pid" 7 23 270 271
	if [ -n "$tcpdump_pid" ]; then
		await_call "$tcpdump_pid" 7 23 270 271
	fi

	traffic >>/tmp/log 2>&1

	sleep 1
	k=0
	for pid in $listeners; do
		k=$((k + 1))
		await_receive "$pid"
		kill -INT "$pid"
		wait "$pid"
		echo $? >/tmp/rec/live$k.status
	done
	kill -INT "$candump_pid"
	wait "$candump_pid"
	if [ -n "$tcpdump_pid" ]; then
		kill -INT "$tcpdump_pid"
		wait "$tcpdump_pid" || echo "tcpdump failed with status $?" >>/tmp/log
	fi

	k=0
	for arguments in "$@"; do
		k=$((k + 1))
		emit_files "${name}_live_$k" "$(cat /tmp/rec/live$k.status)" /tmp/rec/live$k.out \
			/tmp/rec/live$k.err
		for recording in log pcap; do
			if [ $recording = pcap ] && [ -z "$tcpdump_pid" ]; then
				continue
			fi
			# shellcheck disable=SC2086 # each word an argument
			timeout -s KILL $LISTENER_SECONDS /test/n2k-listen $arguments \
				-r /tmp/rec/vcan0.$recording >/tmp/out 2>/tmp/err
			emit "${name}_${recording}_$k" $?
		done
	done
	emit_files "${name}_recording" 0 /tmp/rec/vcan0.log /tmp/rec/vcan0.pcap
}

# shellcheck disable=SC1091 # written by the host for each run
. /cases.sh
finish complete
