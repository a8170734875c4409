#!/usr/bin/python3
# FTP client for the FTP server tests (python3's ftplib): a whole session in
# passive or active mode. Uploads LOCAL as up.bin, reads it back, lists,
# makes and changes directories, renames and deletes; prints each answer.
import ftplib, io, sys

host, user, password, mode, local = sys.argv[1:6]
data = open(local, "rb").read()
f = ftplib.FTP()
f.connect(host, 21, timeout=30)
print(f.login(user, password))
f.set_pasv(mode == "passive")
print("pwd", f.pwd())
print(f.storbinary("STOR up.bin", io.BytesIO(data)))
got = io.BytesIO()
print(f.retrbinary("RETR up.bin", got.write))
print("same", got.getvalue() == data)
print("names", sorted(f.nlst()))
lines = []
print(f.retrlines("LIST", lines.append))
for l in lines:
    print("list", l)
print(f.voidcmd("MKD sub"))
print(f.cwd("sub"))
print("pwd", f.pwd())
print(f.storbinary("STOR in.bin", io.BytesIO(b"xyz")))
print(f.cwd(".."))
print("pwd", f.pwd())
print(f.rename("up.bin", "moved.bin"))
print(f.delete("sub/in.bin"))
print(f.rmd("sub"))
print(f.quit())
