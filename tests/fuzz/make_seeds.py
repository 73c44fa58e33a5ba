#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets whose inputs are operation lists
(driver, devfs): real mount requests as the disk control tool builds them, and
the transfers a file system makes. Run from anywhere; rewrites corpus/<target>/."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def u8(v): return struct.pack('<B', v & 0xFF)
def u16(v): return struct.pack('<H', v)
def u32(v): return struct.pack('<I', v)
def u64(v): return struct.pack('<Q', v)


def mount_request(name, size, read_only=0, key=b'0123456789abcdef', slack=3):
    """IOCTL_IMAGE_MOUNT's input as the tool sends it."""
    name = name.encode()
    return u64(size) + u8(read_only) + key + u8(0) + u16(len(name)) + name + b'\0' * slack


# ---- driver: handle, operation, then the operation's fields (driver_fuzz.cpp)
RW_DISK, RW_CD, RO_DISK, RO_CD = 0, 1, 2, 3
MOUNT, UNMOUNT, QUERY, GEOMETRY, PARTITION, LENGTH, PARTITION_EX = 0, 1, 2, 3, 4, 10, 9


def length(n):
    if n == 0: return u8(0)
    return u8(2) + u16(n) if n <= 1024 else u8(7) + u32(n)


def control(handle, code_index, data=b'', out=0):
    return u8(handle) + u8(0) + u8(code_index) + length(len(data)) + data + length(out)


def structured_mount(handle, name_choice, size_choice=0, size=0, text=b'', read_only=0, out=0):
    s = u8(handle) + u8(2) + b'K' * 16 + u8(read_only) + u8(size_choice)
    if size_choice == 1: s += u32(size - 1)
    if size_choice == 2: s += u64(size)
    s += u8(name_choice)
    if name_choice in (1, 2, 4): s += u8(len(text)) + text
    return s + u8(4) + u8(0) + u8(4) + length(out)


def transfer(handle, write, offset, blocks, data=b''):
    s = u8(handle) + u8(4 if write else 3) + u8(0) + u16(offset // 8) + u8(2) + u8(blocks)
    return s + (data if write else b'')


def long_read(handle, offset, n):
    # The loop's handle, the operation, then Transfer's own handle.
    return u8(handle) + u8(3) + u8(handle) + u8(0) + u16(offset // 8) + u8(0) + u32(n)


def driver_seeds():
    return {
        # Beyond one cipher piece: the first use of the helpers' work queue.
        'read-over-helpers': structured_mount(RW_DISK, 0) + long_read(RW_DISK, 0, 69632)
        + long_read(RO_DISK, 4096, 69632) + control(RW_DISK, QUERY, out=512)
        + control(RW_DISK, UNMOUNT) + long_read(RW_DISK, 0, 69632),
        'mount-new-drive-x': control(RW_DISK, MOUNT, mount_request('\\??\\X:\\disk.img', 65536))
        + control(RO_DISK, QUERY, out=512) + control(RW_DISK, LENGTH, out=8)
        + transfer(RW_DISK, True, 512, 64, bytes(range(256)) * 2) + transfer(RO_DISK, False, 512, 64)
        + control(RW_DISK, UNMOUNT),
        'mount-windows-path': control(RW_DISK, MOUNT, mount_request('\\??\\C:\\Images\\disk.img', 1 << 20)),
        'mount-unc-path': control(RW_DISK, MOUNT, mount_request('\\??\\UNC\\server\\share\\disk.img', 0)),
        'mount-existing': structured_mount(RW_DISK, 0) + control(RW_DISK, GEOMETRY, out=24)
        + control(RW_DISK, PARTITION, out=32) + control(RW_DISK, PARTITION_EX, out=144)
        + transfer(RW_DISK, False, 0, 64) + control(RO_DISK, QUERY, out=64),
        'mount-cd-read-only': structured_mount(RW_CD, 0, read_only=1) + control(RO_CD, QUERY, out=300)
        + control(RW_CD, 15, out=24) + control(RW_CD, 14, out=804) + transfer(RO_CD, False, 4096, 8),
        'mount-twice': structured_mount(RW_DISK, 1, 1, 32768, b'new.img') + structured_mount(RW_DISK, 0)
        + control(RW_DISK, UNMOUNT) + control(RW_DISK, UNMOUNT),
        'mount-short': control(RW_DISK, MOUNT, mount_request('\\??\\X:\\a', 0)[:31]),
        'no-media': control(RW_DISK, QUERY, out=64) + control(RW_DISK, GEOMETRY, out=24)
        + transfer(RW_DISK, False, 0, 8),
    }


# ---- varnock: fate count, fates, then the arguments separated by NUL bytes
KEY = '0123456789abcdef0123456789abcdef'


def command(*args, fates=b''):
    return u8(len(fates)) + fates + '\0'.join(args).encode()


def varnock_seeds():
    return {
        'mount': command('1804289383', '=', 'Mount', '0', 'C:\\Images\\disk.img', '18', '100', 'X', KEY),
        'mount-unc': command('846930886', '=', 'Mount', '1', '\\\\server\\share\\disk.img', '28', '0', 'Q', KEY),
        'mount-nt-path': command('42', '=', 'Mount', '0', '\\??\\/var/lib/disk.img', '400', '1', 'H', KEY),
        'mount-define-fails': command('7', '=', 'Mount', '0', 'D:\\a.img', '8', '1', 'M', KEY, fates=b'\0\x01'),
        'mount-short-key': command('7', '=', 'Mount', '0', 'D:\\a.img', '8', '1', 'M', 'short'),
        'umount': command('1681692777', '=', 'Umount', 'X'),
        'status': command('1714636915', '=', 'Status', 'X'),
        'unknown-command': command('1957747793', '=', 'Format', 'X'),
        'wrong-answer': command('424238335', '0123456789abcdef0123456789abcdef', 'Status', 'X'),
        'too-few': command('1', '2', '3'),
    }


# ---- devfs: operation, device, offset, size, and a pattern for writes (devfs_fuzz.cpp)
DISK, CD = 0, 3


def at_sector(n): return u8(2) + u8(n)
def at(offset): return u8(3) + u16(offset)
def sectors(n): return u8(1) + u8(n)
def bytes_(n): return u8(3) + u16(n)


def dev_read(device, offset, size): return u8(0) + u8(device) + offset + size
def dev_write(device, offset, size, pattern=b'NTFS'):
    return u8(4) + u8(device) + offset + size + u8(len(pattern) - 1) + pattern


def devfs_seeds():
    return {
        'boot-sector': dev_read(DISK, at_sector(0), sectors(1)) + dev_write(DISK, at_sector(0), sectors(1))
        + dev_read(DISK, at_sector(0), sectors(8)),
        'cluster-writes': dev_write(DISK, at_sector(8), sectors(8), b'\x00\x01') + dev_write(DISK, at_sector(16), sectors(8))
        + dev_read(DISK, at_sector(8), sectors(8)),
        'unaligned': dev_write(DISK, at(1000), bytes_(77), b'abc') + dev_read(DISK, at(990), bytes_(100))
        + dev_write(DISK, at(12795), bytes_(20)) + dev_read(DISK, at(12790), bytes_(40)),
        'tail': dev_read(DISK, u8(1) + u8(16), bytes_(32)) + dev_write(DISK, u8(1) + u8(10), bytes_(16)),
        'cd': dev_read(CD, at_sector(4), sectors(4)) + dev_write(CD, at_sector(4), sectors(1))
        + dev_write(CD, at(100), bytes_(3)),
        'no-device': u8(7) + u8(0) + at(0) + bytes_(16),
    }


# ---- host: records of u8 flags, u16 length, frame (host_fuzz.cpp)
OPEN, CLOSE, CONTROL, DEFINE, DRIVES, ENTER, FORMAT, LABEL = range(1, 9)
FIXED, ROOT = 1, 2
IOCTL_MOUNT, IOCTL_UNMOUNT, IOCTL_QUERY = 0x9019E464, 0x9019E480, 0x90196484
FSCTL_LOCK, FSCTL_UNLOCK, FSCTL_DISMOUNT = 0x90018, 0x9001C, 0x90020
GET_LENGTH, GET_GEOMETRY = 0x7405C, 0x70000


def text(t):
    t = t.encode() if isinstance(t, str) else t
    return u32(len(t)) + t


def frame(kind, payload, flags=0):
    f = b'HLVN' + u16(1) + u16(kind) + u32(len(payload)) + payload
    return u8(flags) + u16(len(f)) + f


def define(letter, target, flags=1):
    return frame(DEFINE, u32(flags) + text(letter + ':') + u8(target is not None) + text(target or ''))


def open_(letter, access=0xC0000000):
    return frame(OPEN, u32(access) + u32(3) + text(letter + ':'))


def ioctl(handle, code, data=b'', out=0):
    return frame(CONTROL, u32(handle) + u32(code) + u32(out) + text(data))


def host_seeds():
    disk = '\\Device\\Halvern\\Halvern0'
    cd = '\\Device\\Halvern\\HalvernCd0'
    return {
        'mount-as-the-tool': open_('X') + define('X', disk) + open_('X')
        + ioctl(1, IOCTL_MOUNT, mount_request('\\??\\~/disk.img', 65536)) + ioctl(1, IOCTL_QUERY, out=292)
        + ioctl(1, GET_LENGTH, out=8) + ioctl(1, GET_GEOMETRY, out=24),
        'mount-existing-cd': define('X', disk) + open_('X') + ioctl(1, IOCTL_MOUNT, mount_request('\\??\\~/cd.img', 4096))
        + ioctl(1, IOCTL_UNMOUNT) + define('Q', cd) + open_('Q', 0x80000000)
        + ioctl(2, IOCTL_MOUNT, mount_request('\\??\\~/cd.img', 0, read_only=1)) + open_('Q')
        + ioctl(3, IOCTL_MOUNT, mount_request('\\??\\~/cd.img', 0, read_only=1)) + ioctl(3, IOCTL_QUERY, out=64),
        'unmount-as-the-tool': define('X', disk) + open_('X') + ioctl(1, IOCTL_MOUNT, mount_request('\\??\\~/u.img', 8192))
        + ioctl(1, FSCTL_LOCK) + ioctl(1, IOCTL_UNMOUNT) + ioctl(1, FSCTL_DISMOUNT) + ioctl(1, FSCTL_UNLOCK)
        + frame(CLOSE, u32(1)) + define('X', None, 2),
        'status-as-root': frame(DRIVES, b'', ROOT) + define('S', disk) + open_('S', 0x80000000)
        + ioctl(1, IOCTL_QUERY, out=292) + frame(LOGICAL := DRIVES, b''),
        'format-and-label': define('F', disk) + open_('F') + ioctl(1, IOCTL_MOUNT, mount_request('\\??\\~/f.img', 65536))
        + frame(FORMAT, u8(ord('F')) + text('NTFS') + text('Halvern') + u8(1) + u32(4096))
        + frame(LABEL, u8(ord('F')) + text('New label')) + frame(ENTER, u8(ord('f'))),
        'stacked-definitions': define('D', disk) + define('D', cd) + define('D', None, 2) + open_('D')
        + define('D', None, 6) + frame(DRIVES, b''),
        'bad-magic': u8(0) + u16(12) + b'XLVN' + u16(1) + u16(DRIVES) + u32(0),
        'bad-length': u8(0) + u16(16) + b'HLVN' + u16(1) + u16(OPEN) + u32(100) + u32(0),
        'text-with-nul': frame(OPEN, u32(0) + u32(0) + text(b'X:\0')),
        'closing-unknown-handle': frame(CLOSE, u32(77)) + ioctl(9, GET_LENGTH, out=8),
    }


def write(target, seeds):
    directory = os.path.join(here, 'corpus', target)
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    write('driver', driver_seeds())
    write('varnock', varnock_seeds())
    write('devfs', devfs_seeds())
    write('host', host_seeds())
