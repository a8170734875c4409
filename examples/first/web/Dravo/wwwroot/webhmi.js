// A small client of the controller's web HMI protocol for browser pages.
//
// The browser itself answers the HTTP Digest (or Basic) challenge of the
// page's user. The page then opens a session: it asks "info" for the
// server's RSA public key, makes a random session key, sends it encrypted
// with "createsession", and signs every later request with the X-Dravo
// header: sessionid, a counter (cnonce) that grows with every request, and
// MD5(sessionid ":" key ":" cnonce). A value can be read only while a
// subscription of the session holds its address, so the page subscribes
// to its addresses first ("createsubscription", "subscribedata").
//
//   var hmi = new WebHmi();
//   hmi.open(["R_1_0_UINT16"]).then(...)       session and subscription
//   hmi.read(["R_1_0_UINT16"]).then(values)     {address: value}
//   hmi.write("R_1_0_UINT16", "42").then(error) 0 when written
//   hmi.poll(1000, callback)                    reads every second
(function (global) {
  "use strict";

  // ---- MD5 (RFC 1321) of a text of 8-bit characters, as lowercase hex ----
  function md5(text) {
    var k = [], s = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];
    for (var i = 0; i < 64; i++) k[i] = Math.floor(Math.abs(Math.sin(i + 1)) * 4294967296) >>> 0;
    var bytes = [];
    for (i = 0; i < text.length; i++) bytes.push(text.charCodeAt(i) & 0xff);
    var bits = bytes.length * 8;
    bytes.push(0x80);
    while (bytes.length % 64 !== 56) bytes.push(0);
    for (i = 0; i < 8; i++) bytes.push(i < 4 ? (bits >>> (8 * i)) & 0xff : 0);
    var h = [0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476];
    for (var off = 0; off < bytes.length; off += 64) {
      var w = [];
      for (i = 0; i < 16; i++)
        w[i] = bytes[off + 4 * i] | bytes[off + 4 * i + 1] << 8 | bytes[off + 4 * i + 2] << 16 | bytes[off + 4 * i + 3] << 24;
      var a = h[0], b = h[1], c = h[2], d = h[3];
      for (i = 0; i < 64; i++) {
        var f, g, round = i >> 4;
        if (round === 0) { f = (b & c) | (~b & d); g = i; }
        else if (round === 1) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
        else if (round === 2) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
        else { f = c ^ (b | ~d); g = (7 * i) % 16; }
        var t = d;
        d = c;
        c = b;
        var x = (a + f + k[i] + w[g]) | 0, r = s[round * 4 + i % 4];
        b = (b + ((x << r) | (x >>> (32 - r)))) | 0;
        a = t;
      }
      h[0] = (h[0] + a) | 0; h[1] = (h[1] + b) | 0; h[2] = (h[2] + c) | 0; h[3] = (h[3] + d) | 0;
    }
    var out = "";
    for (i = 0; i < 16; i++) out += ((h[i >> 2] >>> (8 * (i % 4))) & 0xff).toString(16).padStart(2, "0");
    return out;
  }

  // ---- RSA with PKCS#1 v1.5 padding (type 2) of a short text ----
  function rsaEncrypt(text, modulusHex, exponentHex) {
    var n = BigInt("0x" + modulusHex), e = BigInt("0x" + exponentHex);
    var size = Math.ceil(modulusHex.replace(/^0+/, "").length / 2);
    var pad = size - text.length - 3;
    if (pad < 8) throw new Error("the server's key is too short");
    var random = new Uint8Array(pad);
    crypto.getRandomValues(random);
    var hex = "0002";
    for (var i = 0; i < pad; i++) hex += (random[i] % 255 + 1).toString(16).padStart(2, "0");
    hex += "00";
    for (i = 0; i < text.length; i++) hex += text.charCodeAt(i).toString(16).padStart(2, "0");
    var m = BigInt("0x" + hex), result = 1n, base = m % n;
    while (e > 0n) {
      if (e & 1n) result = result * base % n;
      base = base * base % n;
      e >>= 1n;
    }
    return result.toString(16).padStart(2 * size, "0");
  }

  function randomHex(bytes) {
    var b = new Uint8Array(bytes), out = "";
    crypto.getRandomValues(b);
    for (var i = 0; i < bytes; i++) out += b[i].toString(16).padStart(2, "0");
    return out;
  }

  // Errors after which the session is gone or out of step: open a new one.
  var SESSION_LOST = [403, 451, 453, 454, 462];

  function WebHmi() {
    // The page's own origin, without the user and password that an address
    // like http://user:password@host/ carries: the browser keeps those.
    this.base = location.protocol + "//" + location.host;
    this.session = null;
    this.addresses = [];
    this.onstatus = function () {};
    var self = this;
    addEventListener("pagehide", function () { self.close(); });
  }

  // POST of one method; the parsed JSON answer, or {http: status}.
  WebHmi.prototype.call = function (method, form, signed) {
    var headers = {"Content-Type": "application/x-www-form-urlencoded"};
    if (signed) {
      var s = this.session;
      s.cnonce += 1;
      headers["X-Dravo"] = 'sessionid="' + s.id + '", cnonce="' + s.cnonce + '", digest="' +
                           md5(s.id + ":" + s.key + ":" + s.cnonce) + '"';
    }
    var body = new URLSearchParams();
    (form || []).forEach(function (kv) { body.append(kv[0], kv[1]); });
    return fetch(this.base + "/Dravo/?" + method, {method: "POST", headers: headers, body: body.toString()})
      .then(function (r) {
        if (!r.ok) return {http: r.status};
        return r.text().then(function (t) { return t ? JSON.parse(t) : {}; });
      });
  };

  // A session holding a subscription of the addresses; retried every two
  // seconds until the server answers (it refuses a fifth session, 450).
  WebHmi.prototype.open = function (addresses) {
    var self = this;
    self.addresses = addresses.slice();
    self.onstatus("connecting");
    return self.call("info").then(function (info) {
      if (!info.encryptionmodulus) throw new Error("info: " + JSON.stringify(info));
      var key = randomHex(16);
      var cipher = rsaEncrypt(key, info.encryptionmodulus, info.encryptionexponent);
      return self.call("createsession", [["cipher", cipher]]).then(function (a) {
        if (!a.sessionid) throw new Error("createsession: " + JSON.stringify(a));
        self.session = {id: a.sessionid, key: key, cnonce: 0};
        return self.call("createsubscription", [], true);
      });
    }).then(function (a) {
      if (a.subscriptionid === undefined) throw new Error("createsubscription: " + JSON.stringify(a));
      var form = [["subscriptionid", a.subscriptionid]];
      self.addresses.forEach(function (addr) { form.push(["address[]", addr]); });
      return self.call("subscribedata", form, true);
    }).then(function (a) {
      var bad = (a.result || []).map(function (r, i) { return r.error ? self.addresses[i] + ": " + r.error : ""; })
        .filter(Boolean);
      if (!a.result || bad.length) throw new Error("subscribedata: " + (bad.join(", ") || JSON.stringify(a)));
      self.onstatus("connected");
    }).catch(function (e) {
      self.onstatus("no session (" + e.message + "); trying again");
      self.session = null;
      return new Promise(function (done) { setTimeout(done, 2000); }).then(function () {
        return self.open(addresses);
      });
    });
  };

  // {address: value} of the addresses; rejects when the session is lost.
  WebHmi.prototype.read = function (addresses) {
    var form = addresses.map(function (a) { return ["address[]", a]; });
    return this.call("read", form, true).then(function (a) {
      if (!a.result) {
        var error = new Error("read: " + JSON.stringify(a));
        error.code = a.error;
        throw error;
      }
      var values = {};
      a.result.forEach(function (r, i) { values[addresses[i]] = r.error ? null : r.value; });
      return values;
    });
  };

  // The error code of the write: 0 when the register was written.
  WebHmi.prototype.write = function (address, value) {
    return this.call("write", [["address[]", address], ["value[]", String(value)]], true).then(function (a) {
      if (!a.result) return a.error || a.http || -1;
      return a.result[0].error;
    });
  };

  // Reads the subscribed addresses every `ms` and hands them to callback;
  // opens a new session when the old one has expired.
  WebHmi.prototype.poll = function (ms, callback) {
    var self = this;
    var failed = false;
    function step() {
      self.read(self.addresses).then(function (values) {
        callback(values);
        if (failed) self.onstatus("connected");
        failed = false;
      }, function (e) {
        failed = true;
        if (SESSION_LOST.indexOf(e.code) >= 0) return self.open(self.addresses);
        self.onstatus(e.message);
      }).then(function () { setTimeout(step, ms); });
    }
    step();
  };

  // Ends the session (the server holds only four).
  WebHmi.prototype.close = function () {
    if (!this.session) return;
    var s = this.session;
    s.cnonce += 1;
    fetch(this.base + "/Dravo/?deletesession", {
      method: "POST", keepalive: true,
      headers: {"X-Dravo": 'sessionid="' + s.id + '", cnonce="' + s.cnonce + '", digest="' +
                           md5(s.id + ":" + s.key + ":" + s.cnonce) + '"'}
    });
    this.session = null;
  };

  global.WebHmi = WebHmi;
  global.WebHmi.md5 = md5;
})(this);
