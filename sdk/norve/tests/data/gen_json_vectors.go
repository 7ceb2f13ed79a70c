// gen_json_vectors writes json_vectors.txt: expected JSON texts made with Go's encoding/json,
// an independent writer whose output is the SDK's text form up to two differences fixed up below.
//
//	go run gen_json_vectors.go > json_vectors.txt
//
// Lines are tab-separated:
//
//	string   <input bytes in hex>  <expected JSON>
//	float64  <IEEE 754 bits, hex>  <expected JSON, or !error>
//	float32  <IEEE 754 bits, hex>  <expected JSON of a one-element float32 array, or !error>
//	document <input JSON text>     <expected JSON of the parsed document>
package main

import (
	"encoding/hex"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"runtime"
	"strings"
)

// fixEscapes rewrites the two escapes that Go writes differently: backspace and form feed come
// out of encoding/json as \u0008 and \u000c, and the SDK's form writes them as \b and \f. It walks
// escape sequences whole, so an escaped backslash followed by "u0008" is left alone.
func fixEscapes(s string) string {
	var b strings.Builder
	for i := 0; i < len(s); i++ {
		if s[i] != '\\' {
			b.WriteByte(s[i])
			continue
		}
		if s[i+1] == 'u' {
			switch s[i+2 : i+6] {
			case "0008":
				b.WriteString(`\b`)
			case "000c":
				b.WriteString(`\f`)
			default:
				b.WriteString(s[i : i+6])
			}
			i += 5
		} else {
			b.WriteString(s[i : i+2])
			i++
		}
	}
	return b.String()
}

func marshal(v interface{}) string {
	out, err := json.Marshal(v)
	if err != nil {
		return "!error"
	}
	return fixEscapes(string(out))
}

var stringVectors = []string{
	"",
	"plain ascii text",
	"quote \" backslash \\ slash /",
	"\x00\x01\x07\x1f",
	"\b\f\n\r\t",
	"\x7f DEL stays",
	"<script>&amp;</script>",
	"\u2028 and \u2029",
	"\u2027\u202a neighbours stay",
	"caf\u00e9 \u00fc\u00df \u20ac",
	"\u65e5\u672c\u8a9e",
	"emoji \U0001F600 \U0001F44D\U0001F3FD",
	"\uFFFD is valid",
	"\xff",
	"a\xc3",            // truncated 2-byte sequence at the end
	"\xe2\x82 cut",     // truncated 3-byte sequence
	"\xc0\x80",         // overlong NUL
	"\xed\xa0\x80",     // UTF-16 surrogate encoded as UTF-8
	"\xf4\x90\x80\x80", // beyond U+10FFFF
	"\x80\xbf lone continuation bytes",
	"\\u0008 is text, \\\\ too",
	"\x08\\u000c",
	"mixed \x01<\xff>\u2028&\"\\",
}

// sum adds at run time: a constant expression would be exact and give 0.3.
func sum(a, b float64) float64 { return a + b }

var float64Vectors = []float64{
	0, math.Copysign(0, -1), 1, -1, 3, 100, 0.5, -1.5, 0.85, 1.0 / 3, sum(0.1, 0.2),
	123456789, 1e6, 1e20, 1e21, math.Nextafter(1e21, 0), 1.5e21, 1e100, 1.2345678901234568e20,
	1 << 53, 1e-5, 1e-6, math.Nextafter(1e-6, 0), 1e-7, -1e-7, 2.2250738585072014e-308, 5e-324,
	-5e-324, math.MaxFloat64, -math.MaxFloat64, 12345.678, 0.000123,
	math.NaN(), math.Inf(1), math.Inf(-1),
}

var float32Vectors = []float32{
	0, float32(math.Copysign(0, -1)), 1, -2.5, 0.1, 0.3, 0.85, 1.0 / 3, 16777216, 123456789,
	1e-6, math.Nextafter32(1e-6, 0), 1e-7, 1e20, 1e21, math.Nextafter32(1e21, 0), 1e-45,
	math.MaxFloat32, -math.MaxFloat32, 1.17549435e-38,
	float32(math.NaN()), float32(math.Inf(1)), float32(math.Inf(-1)),
}

// Documents are parsed and written again. Their numbers are kept exactly representable and below
// 2^53, so that a reader that keeps integers as integers writes them the same.
var documentVectors = []string{
	`{"z":1,"a":[true,false,null],"m":{"y":"<&>","b":2.5},"\u00e9":"x","E":"y","":0}`,
	`[1,-0.0,1e21,1e-7,0.1,"\u2028",{},[],-7,1E2,12.50,0.000001,123456789]`,
	`{"b":{"d":{"f":[{"h":1,"g":2}]},"c":3},"a":"\b\f\n\r\t\u0001\u001f\"\\\/"}`,
	`{"type":"Dose","value":{"weekly":true,"mg":2.4,"units":["mg","ml"],"note":null}}`,
	`{"aa":1,"a":2,"ab":3,"b":4,"A":5,"_":6,"~":7,"\u00ff":8,"\u0100":9}`,
	`"\ud83d\ude00 <tag>"`,
	`-5e-324`,
	`null`,
}

func main() {
	w := os.Stdout
	fmt.Fprintf(w, "# Made by gen_json_vectors.go with %s; do not edit by hand.\n", runtime.Version())
	for _, s := range stringVectors {
		fmt.Fprintf(w, "string\t%s\t%s\n", hex.EncodeToString([]byte(s)), marshal(s))
	}
	for _, f := range float64Vectors {
		fmt.Fprintf(w, "float64\t%016x\t%s\n", math.Float64bits(f), marshal(f))
	}
	for _, f := range float32Vectors {
		fmt.Fprintf(w, "float32\t%08x\t%s\n", math.Float32bits(f), marshal([]float32{f}))
	}
	for _, d := range documentVectors {
		var v interface{}
		if err := json.Unmarshal([]byte(d), &v); err != nil {
			panic(err)
		}
		fmt.Fprintf(w, "document\t%s\t%s\n", d, marshal(v))
	}
}
