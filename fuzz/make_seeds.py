#!/usr/bin/env python3
"""Writes the seed corpus under fuzz/corpus/<target>/. The seeds are
committed; rerun this only to change them."""
import hashlib
import os

HERE = os.path.dirname(os.path.abspath(__file__))

SEEDS = {
    "uri": [
        b"vuro://bucket/key", b"vuro://b", b"vuro://b/", b"vuro://b/a/../x", b"vuro://b//k",
        b"vuro://user:pw@host:80/p%20q", b"http://[::1]:9000/x?y#z", b"vuro://b/%zz",
        b"vuro://%41b/k%2Fx", b"../a//b/./c", b"/a/b/", b".", b"  vuro://b/k  ", b"b/k",
        b"vuro://b/\xe6\x97\xa5\xe6\x9c\xac/\x01\n", b"vuro:opaque", b"://", b"vuro://[fe80::1%25en0]/k",
    ],
    "args": [
        b"list", b"bucket\0list\0vuro://b\0--max-keys\0005", b"bucket\0list\0--max-keys=x\0b",
        b"copy\0-r\0--include\0a.*\0--exclude\0b\0src\0dst", b"copy\0src\0-r\0dst\0--\0-x",
        b"object\0get\0--range\0000,10\0vuro://b/k\0--output\0f", b"object\0put\0--content-type=t\0f\0vuro://b/k",
        b"config\0switch\0--region\0cn-north-1", b"config\0use\0--debug\0--auditlog\0a.log",
        b"--help", b"-h", b"--version", b"help\0bucket", b"help\0nosuch", b"stats\0--start\00020170101",
        b"sync\0a\0b", b"bucket\0new\0-h", b"bucket\0clean\0--force\0b", b"bucket\0--help", b"object",
        b"-", b"--", b"--unknown", b"bucket\0info\0--max-keys\0", b"-v\0list",
    ],
    "config": [
        b'{\n    "endpoint": "https://s3.example.com",\n    "region": "cn-east-1",\n    "bucket": "b",\n'
        b'    "auditlog": "/tmp/a.log",\n    "debug": true,\n    "created_at": "2017-01-01T00:00:00Z",\n'
        b'    "updated_at": "2017-01-02T03:04:05.123456789+08:00"\n}\n',
        b'{"regions":[{"name":"cn-east-1","host":"https://h1"},{"name":null,"host":"h2"}],'
        b'"created_at":"0001-01-01T00:00:00Z","updated_at":"2020-02-29T23:59:60Z"}',
        b'{"Endpoint":"x","REGION":"y","debug":"yes"}', b'{"regions":{}}', b'{"created_at":"bad"}',
        b'{"endpoint":"\\ud800\\udc00\\u00e9\xff"}', b'[1,2]', b'null', b'{', b'{"a":1e999}',
        b'{"endpoint":"a","endpoint":"b"}', b'  {"debug":false}  x',
    ],
    "xml": [
        b'<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
        b"<Name>b</Name><Prefix>p/</Prefix><Marker></Marker><MaxKeys>100</MaxKeys><Delimiter>/</Delimiter>"
        b"<IsTruncated>true</IsTruncated><NextMarker>p/b</NextMarker><Contents><Key>p/a</Key>"
        b"<LastModified>2017-01-01T00:00:00.000Z</LastModified><ETag>&quot;abc&quot;</ETag><Size>3</Size>"
        b"<Owner><ID>o</ID><DisplayName>d</DisplayName></Owner><StorageClass>STANDARD</StorageClass></Contents>"
        b"<CommonPrefixes><Prefix>p/q/</Prefix></CommonPrefixes></ListBucketResult>",
        b"<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>k</Key></Contents></ListBucketResult>",
        b"<ListAllMyBucketsResult><Owner><ID>1</ID></Owner><Buckets><Bucket><Name>a</Name>"
        b"<CreationDate>2017-01-01T00:00:00Z</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>",
        b'<CopyObjectResult><LastModified>2017-01-01T00:00:00Z</LastModified><ETag>"e"</ETag></CopyObjectResult>',
        b"<Error><Code>NoSuchKey</Code><Message>gone</Message><RequestId>r</RequestId></Error>",
        b"<StatsLineResult><Storage><Item><Date>20170101</Date><Size>1024</Size></Item></Storage>"
        b"<Usage><Item><Date>20170102</Date><AddtionalDays>3</AddtionalDays></Item></Usage>"
        b"<Egress><Item><Error>x</Error></Item></Egress></StatsLineResult>",
        b"<ServiceCliConfigResult><Regions><Name>cn-east-1</Name><Host>https://h</Host></Regions>"
        b"</ServiceCliConfigResult>",
        b'<!DOCTYPE a [<!ENTITY e "x">]><a>&e;</a>', b"<a><b>", b"<a:b xmlns:a='u'><a:c>t</a:c></a:b>",
    ],
    "headers": [
        b"Content-Length: 10\nContent-Type: text/plain\nETag: \"abc\"\nLast-Modified: Sun, 01 Jan 2017 00:00:00 GMT\n"
        b"X-Amz-Meta-A: b\nX-Amz-Storage-Class: STANDARD\nAccept-Ranges: bytes\nContent-Range: bytes 0-9/100\n"
        b"Expires: 2017-01-01T00:00:00Z\nX-Amz-Version-Id: v\nX-Amz-Delete-Marker: true\nCache-Control: no-cache\n",
        b"Content-Length: -1\nLast-Modified: garbage\nX-Amz-Missing-Meta: x\nX-Amz-Mp-Parts-Count: 99999999999999999999\n",
        b"Date: Mon, 02 Jan 2006 15:04:05 GMT\nX-Amz-Request-Id: r\nLocation: /b\n",
    ],
    "filter": [
        b"\0.*\\.txt$\0\0a.txt\0b.log", b"pre/\0\0tmp/\0pre/a\0pre/tmp/b\0other", b"\0(\0\0a",
        b"\0\0[z-a]\0a", b"p\0(?i)A\0a\0pa\0pA", b"\0\\pL+\0\\d{1000}\0\xe6\x97\xa5\0\xff",
    ],
    "credentials": [
        b"default\0[default]\naws_access_key_id = AKIDEXAMPLE\naws_secret_access_key = wJalrXUtnFEMI/K7MDENG\n"
        b"aws_session_token = TOKENTOKEN\n",
        b"other\0[default]\naws_access_key_id=a\n[other]\n aws_access_key_id = b\naws_secret_access_key=SECRETVALUE1\n",
        b"default\0aws_secret_access_key = SECRETVALUE2\n[default\n", b"default\0[default]\naws_secret_access_key\n",
        b"default\0\xef\xbb\xbf; comment\n# c\n[default]\r\naws_access_key_id = A\r\naws_secret_access_key = SECRETVALUE3\r\n",
        b"default\0[profile default]\naws_access_key_id = x\n",
    ],
    "printer": [
        b"hello", b"a\nb\x01\x7f\xff\xe2\x80\xa8z", "日本語".encode(), b'"\\', b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
        b"\xc2\x85\xc2\xa0\xe2\x80\x8b\xf0\x9f\x98\x80", b"",
    ],
}

for target, seeds in SEEDS.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for seed in seeds:
        name = hashlib.sha1(seed).hexdigest()
        with open(os.path.join(folder, name), "wb") as f:
            f.write(seed)
