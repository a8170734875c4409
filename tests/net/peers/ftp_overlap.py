#!/usr/bin/python3
# Two python3 ftplib sessions that overlap: the first uploads in passive
# mode; while its upload runs the second lists, downloads, and aborts an
# upload of its own. Prints each answer.
import ftplib, sys

host, user, password = sys.argv[1:4]
a = ftplib.FTP()
a.connect(host, 21, timeout=20)
a.login(user, password)
a.voidcmd("TYPE I")
b = ftplib.FTP()
b.connect(host, 21, timeout=20)
b.login(user, password)
up = a.transfercmd("STOR a.bin")
up.sendall(b"A" * 20000)
print("names", sorted(b.nlst()))
b.voidcmd("TYPE I")
got = bytearray()
print(b.retrbinary("RETR keep.bin", got.extend))
print("keep", bytes(got) == b"K" * 5000)
up.sendall(b"A" * 20000)
up.close()
print("a", a.voidresp())
cut = b.transfercmd("STOR keep.bin")
cut.sendall(b"cut" * 1000)
try:
    b.abort()
except ftplib.Error as e:
    print("abort", e)
cut.close()
try:
    print("b", b.voidresp())
except ftplib.Error as e:
    print("b", e)
print(a.quit())
print(b.quit())
