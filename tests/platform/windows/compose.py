#!/usr/bin/env python3
# Writes the replay files of the Windows backend's tests from the documented
# layouts of the calls' structures (64-bit). The answers are composed here,
# not recorded on a station: a station with enclosures can record its own
# with MPTOOL_WIN32_RECORD=<file> and check them in beside these.
#
#   tests/platform/windows/compose.py   (rewrites the *.replay files here)
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
HEADER = ("# Composed by compose.py from the documented structure layouts of the calls\n"
          "# (64-bit), not recorded on a station. One transaction a line:\n"
          "#   <call> <arguments> -> error=<code> <results>\n")

GUID_DISK = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}"
GUID_CDROM = "{53F56308-B6BF-11D0-94F2-00A0C91EFB8B}"
GUID_HC = "{3ABF6F2D-71C4-462A-8A92-1E6861E6AF27}"

GENERIC_READ, GENERIC_WRITE = 0x80000000, 0x40000000
SHARE_RW, SHARE_W = 3, 2
VOLUME_QUERY = 0x80 | 0x100000  # FILE_READ_ATTRIBUTES | SYNCHRONIZE

IOCTL = dict(SPT=0x4D004, SPTD=0x4D014, QUERY_PROPERTY=0x2D1400, DEVICE_NUMBER=0x2D1080,
             ROOT_HUB_NAME=0x220408, NODE_INFO=0x220408, CONN_EX=0x220448, CONN=0x22040C,
             DRIVERKEY=0x220420, CONN_NAME=0x220414, EXTENTS=0x560000, LAYOUT=0x70050,
             PARTITION_INFO=0x70048)


def quote(v):
    v = str(v)
    if v and v[0] != '"' and all(' ' < c and c not in '"\x7f' for c in v):
        return v
    out = '"'
    for c in v:
        if c in '"\\':
            out += '\\' + c
        elif c < ' ' or c == '\x7f':
            out += '\\x%02x' % ord(c)
        else:
            out += c
    return out + '"'


def line(name, args, error=0, fields=()):
    text = name + ''.join(' %s=%s' % (k, quote(v)) for k, v in args)
    return text + ' -> error=%d' % error + ''.join(' %s=%s' % (k, quote(v)) for k, v in fields)


def hx(b):
    return b.hex()


def utf16(s):
    return s.encode('utf-16-le')


class Replay:
    def __init__(self, name):
        self.name, self.lines = name, []

    def comment(self, text):
        self.lines.append('# ' + text)

    def add(self, *a, **k):
        self.lines.append(line(*a, **k))

    def open(self, path, handle, access=0, share=SHARE_RW, error=0):
        self.add('CreateFileW', [('path', path), ('access', access), ('share', share)], error,
                 [] if error else [('handle', handle)])
        if not error:
            self.add('CloseHandle', [('handle', handle)])

    def ioctl(self, handle, code, inp, out_size, out=b'', error=0, extra_args=(), extra_fields=()):
        self.add('DeviceIoControl', [('handle', handle), ('code', '%08x' % IOCTL[code]), ('in', hx(inp)),
                                     ('outSize', out_size)] + list(extra_args), error,
                 [('out', hx(out))] + list(extra_fields))

    def number(self, handle, dtype, number, partition=0):
        self.ioctl(handle, 'DEVICE_NUMBER', b'', 12, struct.pack('<III', dtype, number, partition))

    def write(self):
        with open(os.path.join(HERE, self.name), 'w', encoding='utf-8') as f:
            f.write(HEADER + '\n'.join(self.lines) + '\n')


# ---- the device tree of a station: one controller, its root hub, an external hub.
BRIDGE_A = 'USB\\VID_1234&PID_5678\\0001'
BRIDGE_B = 'USB\\VID_1234&PID_5678\\0002'
DISK_A = 'USBSTOR\\DISK&VEN_M2&PROD_BRIDGE&REV_1.00\\0001&0'
CDROM_A = 'USBSTOR\\CDROM&VEN_M2&PROD_BRIDGE&REV_1.00\\0001&1'
DISK_B = 'USBSTOR\\DISK&VEN_M2&PROD_BRIDGE&REV_1.00\\0002&0'
SATA_DISK = 'SCSI\\DISK&VEN_&PROD_SYSTEM\\4&1&0&000000'
IFACE = {
    DISK_A: '\\\\?\\usbstor#disk&ven_m2&prod_bridge&rev_1.00#0001&0#' + GUID_DISK.lower(),
    CDROM_A: '\\\\?\\usbstor#cdrom&ven_m2&prod_bridge&rev_1.00#0001&1#' + GUID_CDROM.lower(),
    DISK_B: '\\\\?\\usbstor#disk&ven_m2&prod_bridge&rev_1.00#0002&0#' + GUID_DISK.lower(),
    SATA_DISK: '\\\\?\\scsi#disk&ven_&prod_system#4&1&0&000000#' + GUID_DISK.lower(),
}
NUMBERS = {DISK_A: (7, 1), CDROM_A: (2, 1), DISK_B: (7, 2), SATA_DISK: (7, 0)}
HANDLES = {DISK_A: 201, CDROM_A: 202, DISK_B: 203, SATA_DISK: 204}
CONTROLLER = '\\\\?\\pci#ven_8086&dev_a36d#3&11583659&0&a0#' + GUID_HC.lower()
ROOT_HUB = 'USB#ROOT_HUB30#4&2f1d9b2&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}'
EXT_HUB = 'USB#VID_05E3&PID_0610#5&1a2b3c&0&3#{f18a0e88-c30c-11d0-8815-00a0c906bed8}'
DEVICES = [  # instance, driver key, description
    ('PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0', '{36fc9e60-c465-11cf-8056-444553540000}\\0000',
     'USB 3.1 eXtensible Host Controller'),
    ('USB\\ROOT_HUB30\\4&2F1D9B2&0&0', '{36fc9e60-c465-11cf-8056-444553540000}\\0001', 'USB Root Hub (USB 3.0)'),
    (BRIDGE_A, '{36fc9e60-c465-11cf-8056-444553540000}\\0002', 'USB Mass Storage Device'),
    ('USB\\VID_05E3&PID_0610\\5&1A2B3C&0&3', '{36fc9e60-c465-11cf-8056-444553540000}\\0003', 'Generic USB Hub'),
    (BRIDGE_B, '{36fc9e60-c465-11cf-8056-444553540000}\\0004', 'USB Mass Storage Device'),
    (DISK_A, '{4d36e967-e325-11ce-bfc1-08002be10318}\\0001', 'Disk drive'),
    (CDROM_A, '{4d36e965-e325-11ce-bfc1-08002be10318}\\0000', 'CD-ROM Drive'),
    (DISK_B, '{4d36e967-e325-11ce-bfc1-08002be10318}\\0002', 'Disk drive'),
    (SATA_DISK, '{4d36e967-e325-11ce-bfc1-08002be10318}\\0000', 'Disk drive'),
]
DRIVER = {d[0]: d[1] for d in DEVICES}
PARENT = {DISK_A: BRIDGE_A, CDROM_A: BRIDGE_A, DISK_B: BRIDGE_B, SATA_DISK: 'PCI\\VEN_8086&DEV_A352\\3&1&0&B8',
          'PCI\\VEN_8086&DEV_A352\\3&1&0&B8': 'ACPI\\PNP0A08\\0', 'ACPI\\PNP0A08\\0': 'HTREE\\ROOT\\0'}
ARRIVAL = {BRIDGE_A: '01dd6f2b3c4d5e6f', BRIDGE_B: '01dd6f2b3c4d9a10'}
ADDRESS = {BRIDGE_A: 2, BRIDGE_B: 1}


def tree_basics(r):
    r.add('ClassInterfaces', [('class', GUID_DISK)], 0,
          [f for d in (SATA_DISK, DISK_A, DISK_B) for f in (('path', IFACE[d]), ('instance', d))])
    r.add('ClassInterfaces', [('class', GUID_CDROM)], 0, [('path', IFACE[CDROM_A]), ('instance', CDROM_A)])
    for d in IFACE:
        h = HANDLES[d]
        r.open(IFACE[d], h)
        r.number(h, *NUMBERS[d])
    for child, parent in PARENT.items():
        r.add('CM_Get_Parent', [('instance', child)], 0, [('parent', parent)])
    r.add('CM_Get_Parent', [('instance', 'HTREE\\ROOT\\0')], 13)  # ERROR_INVALID_DATA: the top
    for usb in ARRIVAL:
        r.add('DeviceProperty', [('instance', usb), ('property', 'arrival')], 0, [('value', ARRIVAL[usb])])
        r.add('DeviceProperty', [('instance', usb), ('property', 'address')], 0, [('value', ADDRESS[usb])])


def name_query(r, handle, code, index, name):
    """A hub request answered in two calls: the fixed part, then the whole."""
    text = utf16(name) + b'\0\0'
    if index is None:  # USB_ROOT_HUB_NAME: ActualLength, name
        actual = 4 + len(text)
        r.ioctl(handle, code, bytes(6), 6, struct.pack('<I', actual) + b'\0\0')
        r.ioctl(handle, code, bytes(actual), actual, struct.pack('<I', actual) + text)
    else:  # ConnectionIndex, ActualLength, name
        actual = 8 + len(text)
        r.ioctl(handle, code, struct.pack('<I', index) + bytes(6), 10, struct.pack('<II', index, actual) + b'\0\0')
        r.ioctl(handle, code, struct.pack('<I', index) + bytes(actual - 4), actual,
                struct.pack('<II', index, actual) + text)


def connection(index, status, is_hub=False, vid=0x1234, pid=0x5678):
    """USB_NODE_CONNECTION_INFORMATION_EX (packed): index, device descriptor,
    configuration, speed, hub flag, address, open pipes, status."""
    descriptor = struct.pack('<BBHBBBBHHHBBBB', 18, 1, 0x0320, 0, 0, 0, 9, vid, pid, 0x0100, 1, 2, 3, 1)
    return struct.pack('<I', index) + descriptor + struct.pack('<BBBHII', 1, 3, 1 if is_hub else 0, index, 0,
                                                               status)


def hub(r, name, handle, ports):
    r.open('\\\\.\\' + name, handle, GENERIC_WRITE, SHARE_W)
    # USB_NODE_INFORMATION: node type (UsbHub), the hub descriptor (bNumberOfPorts third), bus powered.
    descriptor = struct.pack('<BBBHBB', 9, 0x29, len(ports), 0, 50, 0) + bytes(64)
    r.ioctl(handle, 'NODE_INFO', bytes(76), 76, struct.pack('<I', 0) + descriptor + b'\0')
    for index, port in enumerate(ports, 1):
        request = struct.pack('<I', index) + bytes(365 - 4)
        kind = port[0]
        if kind == 'silent':  # neither connection request answers
            r.ioctl(handle, 'CONN_EX', request, 365, error=31)
            r.ioctl(handle, 'CONN', request, 365, error=31)
            continue
        if kind == 'old':  # only the older request answers
            r.ioctl(handle, 'CONN_EX', request, 365, error=1)
            r.ioctl(handle, 'CONN', request, 365, connection(index, 0))
            continue
        if kind == 'empty':
            r.ioctl(handle, 'CONN_EX', request, 365, connection(index, 0))
            continue
        r.ioctl(handle, 'CONN_EX', request, 365, connection(index, 1, kind == 'hub'))
        name_query(r, handle, 'DRIVERKEY', index, port[1])
        if kind == 'hub':
            name_query(r, handle, 'CONN_NAME', index, port[2])


def tree_file():
    r = Replay('tree.replay')
    r.comment('A controller, its root hub with an empty port, bridge A (disk 1 and CD-ROM 1), an')
    r.comment('external hub and a port that does not answer; on the external hub bridge B (disk 2),')
    r.comment('an empty port answered only by the older request, and a device whose driver key')
    r.comment('matches no present device.')
    r.add('ClassInterfaces', [('class', GUID_HC)], 0,
          [('path', CONTROLLER), ('instance', 'PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0')])
    r.open(CONTROLLER, 100, GENERIC_WRITE, SHARE_W)
    name_query(r, 100, 'ROOT_HUB_NAME', None, ROOT_HUB)
    r.add('PresentDevices', [], 0, [f for d in DEVICES for f in
                                    (('instance', d[0]), ('driver', d[1]), ('description', d[2]))])
    hub(r, ROOT_HUB, 101, [('empty',), ('device', DRIVER[BRIDGE_A]),
                           ('hub', DRIVER['USB\\VID_05E3&PID_0610\\5&1A2B3C&0&3'], EXT_HUB), ('silent',)])
    hub(r, EXT_HUB, 102, [('device', DRIVER[BRIDGE_B]), ('old',),
                          ('device', '{36fc9e60-c465-11cf-8056-444553540000}\\0099')])
    r.add('Children', [('instance', BRIDGE_A)], 0, [('child', DISK_A), ('child', CDROM_A)])
    r.add('Children', [('instance', BRIDGE_B)], 0, [('child', DISK_B)])
    for leaf in (DISK_A, CDROM_A, DISK_B):
        r.add('Children', [('instance', leaf)], 0, [])
    r.add('InterfaceDevices', [], 0, [('instance', d) for d in
                                       (ROOT_HUB.replace('#', '\\'), SATA_DISK, DISK_A, CDROM_A, DISK_B)])
    tree_basics(r)
    r.write()


# ---- pass-through on disk 1 (handle 301) and CD-ROM 1 (handle 302).
def spt_block(cdb, length, direction, timeout, direct):
    data_in = 2 if length == 0 else direction
    offset = 0 if direct else 88
    return struct.pack('<HBBBBBBB3xII4xQI16s4x', 56, 0, 0, 1, 0, len(cdb), 32, data_in, length, timeout,
                       offset, 56, bytes(cdb).ljust(16, b'\0'))


def answered_block(block, status, moved, sense=b''):
    b = bytearray(block)
    b[2] = status
    struct.pack_into('<I', b, 12, moved)
    return bytes(b) + sense.ljust(32, b'\0')


INQUIRY = bytes([0x12, 0, 0, 0, 36, 0])
INQUIRY_DATA = (bytes([0, 0x80, 6, 2, 31, 0, 0, 0]) + b'M2      ' + b'BRIDGE          ' + b'2.01')
READ_BUFFER = bytes([0x3C, 2, 0, 0, 0, 0, 0, 0, 16, 0])
SENSE = bytes([0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0])
CHIP_ID = bytes([0xE2, 0, 0, 0, 0xA2, 0, 0, 0]) + struct.pack('<II', 0xB35000C8, 4)
CHIP_ID_DATA = struct.pack('<I', 0xA0010000)


def passthrough(r, handle, cdb, length, direction, *, direct=False, out_data=b'', status=0, moved=None,
                data=b'', sense=b'', error=0, timeout=10):
    block = spt_block(cdb, length, direction, timeout, direct)
    moved = length if moved is None else moved
    if direct:
        request = block + bytes(32)
        args = [('dataOut', hx(out_data))] if direction == 0 else [('dataIn', length)] if length else []
        answer = answered_block(block, status, moved, sense) if not error else b''
        fields = [('data', hx(data))] if direction == 1 and length and not error else []
        r.ioctl(handle, 'SPTD', request, len(request), answer, error, args, fields)
    else:
        request = block + bytes(32) + (out_data if direction == 0 else bytes(length))
        answer = (answered_block(block, status, moved, sense) + data.ljust(length, b'\0')) if not error else b''
        r.ioctl(handle, 'SPT', request, len(request), answer, error)


def passthrough_file():
    r = Replay('passthrough.replay')
    r.comment('Disk 1 (handle 301) and CD-ROM 1 (handle 302) of bridge A.')
    r.open('\\\\.\\PHYSICALDRIVE1', 301, GENERIC_READ | GENERIC_WRITE)
    r.open('\\\\.\\CDROM1', 302, GENERIC_READ | GENERIC_WRITE)
    r.open('\\\\.\\PHYSICALDRIVE7', 303, GENERIC_READ | GENERIC_WRITE)
    r.add('CreateFileW', [('path', '\\\\.\\PHYSICALDRIVE3'), ('access', GENERIC_READ | GENERIC_WRITE),
                          ('share', SHARE_RW)], 32)  # ERROR_SHARING_VIOLATION
    r.comment('Buffered: an INQUIRY, a check condition with sense data, a short read.')
    passthrough(r, 301, INQUIRY, 36, 1, data=INQUIRY_DATA)
    passthrough(r, 301, bytes([0x1A, 0, 0x3F, 0, 16, 0]), 16, 1, status=2, moved=0, sense=SENSE)
    passthrough(r, 301, READ_BUFFER, 16, 1, moved=8, data=bytes(range(1, 9)))
    passthrough(r, 301, bytes([0x00, 0, 0, 0, 0, 0]), 0, 1)
    passthrough(r, 301, bytes([0xE1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0]), 4, 0,
                out_data=bytes([0xDE, 0xAD, 0xBE, 0xEF]), error=1117)
    r.comment('Direct: a read moved in part, a write, a time-out, the device gone, a general failure.')
    passthrough(r, 301, bytes([0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0]), 512, 1, direct=True, moved=256,
                data=bytes([0x5A]) * 256)
    passthrough(r, 301, bytes([0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0]), 512, 0, direct=True,
                out_data=bytes(range(256)) * 2)
    passthrough(r, 301, bytes([0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0]), 512, 1, direct=True, error=121, timeout=30)
    passthrough(r, 301, bytes([0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0]), 512, 1, direct=True, error=433)
    passthrough(r, 301, bytes([0x28, 0, 0, 0, 0, 24, 0, 0, 1, 0]), 512, 1, direct=True, error=31)
    r.comment('The adapters: disk 1 wants 4-byte alignment, CD-ROM 1 takes storage request blocks only,')
    r.comment('disk 7 answers too short to read.')
    query = struct.pack('<III', 1, 0, 0)  # StorageAdapterProperty, PropertyStandardQuery

    def adapter(mask, srb):
        return struct.pack('<IIIIIBBBBBxHHBB', 1, 32, 0x20000, 33, mask, 0, 0, 1, 1, 7, 2, 0, srb, 0)
    r.ioctl(301, 'QUERY_PROPERTY', query, 32, adapter(3, 0))
    r.ioctl(302, 'QUERY_PROPERTY', query, 32, adapter(1, 1))
    r.ioctl(303, 'QUERY_PROPERTY', query, 32, adapter(0, 0)[:16])
    r.number(301, 7, 1)
    r.number(302, 2, 1)
    tree_basics(r)
    r.write()


# ---- formatting disk 1: the system on disk 0 (C:), bridge A's volume E: on disk 1.
VOL_C = '\\\\?\\Volume{0c0c0c0c-0000-0000-0000-100000000000}\\'
VOL_E = '\\\\?\\Volume{0e0e0e0e-0000-0000-0000-100000000000}\\'
VOL_F = '\\\\?\\Volume{0f0f0f0f-0000-0000-0000-100000000000}\\'
DISKPART_OK = ('Microsoft DiskPart\r\n\r\nDisk 1 is now the selected disk.\r\n\r\n'
               'DiskPart succeeded in cleaning the disk.\r\n\r\n'
               'DiskPart successfully converted the selected disk to GPT format.\r\n\r\n'
               'DiskPart succeeded in creating the specified partition.\r\n\r\n'
               '  100 percent completed\r\n\r\nDiskPart successfully formatted the volume.\r\n\r\n'
               'DiskPart successfully assigned the drive letter or mount point.\r\n')


def extents(disk):
    return struct.pack('<I4xIxxxxqq', 1, disk, 1048576, 1 << 34)


def format_file():
    r = Replay('format.replay')
    r.comment('Disk 0 holds C: with the Windows folder and the page file; disk 1 is bridge A\'s')
    r.comment('with its volume E:, disk 2 bridge B\'s with F:.')
    r.open('\\\\.\\PHYSICALDRIVE1', 301, GENERIC_READ | GENERIC_WRITE)
    r.number(301, 7, 1)
    passthrough(r, 301, CHIP_ID, 4, 1, data=CHIP_ID_DATA)
    for disk, handle in ((0, 400), (1, 401), (2, 402)):
        r.open('\\\\.\\PHYSICALDRIVE%d' % disk, handle)
        r.number(handle, 7, disk)
    r.add('GetWindowsDirectoryW', [], 0, [('path', 'C:\\Windows')])
    r.add('GetVolumePathNameW', [('path', 'C:\\Windows')], 0, [('mountPoint', 'C:\\')])
    r.add('GetVolumePathNameW', [('path', 'C:\\pagefile.sys')], 0, [('mountPoint', 'C:\\')])
    r.add('GetVolumePathNameW', [('path', 'E:\\pagefile.sys')], 0, [('mountPoint', 'E:\\')])
    r.add('GetVolumeNameForVolumeMountPointW', [('mountPoint', 'C:\\')], 0, [('volume', VOL_C)])
    r.add('GetVolumeNameForVolumeMountPointW', [('mountPoint', 'E:\\')], 0, [('volume', VOL_E)])
    r.add('ExistingPageFiles', [], 0, [('file', '\\??\\C:\\pagefile.sys')])
    r.add('FindVolumes', [], 0, [('volume', v) for v in (VOL_C, VOL_E, VOL_F)])
    for volume, disk, handle, letter in ((VOL_C, 0, 500, 'C:\\'), (VOL_E, 1, 501, 'E:\\'), (VOL_F, 2, 502, 'F:\\')):
        r.open(volume[:-1], handle)
        r.ioctl(handle, 'EXTENTS', b'', 8 + 24 * 16, extents(disk))
        r.add('GetVolumePathNamesForVolumeNameW', [('volume', volume)], 0, [('path', letter)])
    r.comment('E: before the format, then after it.')
    r.add('GetVolumeInformationW', [('root', 'E:\\')], 0, [('label', 'OLD'), ('fs', 'FAT32'), ('flags', 0x2)])
    r.add('GetVolumeInformationW', [('root', 'E:\\')], 0,
          [('label', 'Zürich 2'), ('fs', 'exFAT'), ('flags', 0x2)])
    r.open('\\\\.\\E:', 600, VOLUME_QUERY)
    r.ioctl(600, 'PARTITION_INFO', b'', 144, struct.pack('<I', 1) + bytes(140))
    r.add('RunProcess', [('program', 'diskpart'), ('input', 'select disk 1\nclean\nconvert gpt\n'
                                                  'create partition primary\nformat quick fs=exfat\nassign\n'),
                         ('timeoutMs', 300000)], 0,
          [('started', 1), ('timedOut', 0), ('exitCode', 0), ('output', DISKPART_OK)])
    r.add('SetVolumeLabelW', [('root', 'E:\\'), ('label', 'Zürich 2')])
    r.add('FlushVolume', [('drive', 'E:')])
    r.add('DismountVolume', [('drive', 'E:')])
    r.open('\\\\.\\PHYSICALDRIVE1', 700, GENERIC_READ)
    entry = struct.pack('<I4xqqIB3x', 1, 1048576, (1 << 34) - 1048576, 1, 0).ljust(144, b'\0')
    r.ioctl(700, 'LAYOUT', b'', 48 + 144 * 128, struct.pack('<II', 1, 1) + bytes(40) + entry)
    tree_basics(r)
    r.write()


if __name__ == '__main__':
    tree_file()
    passthrough_file()
    format_file()
